#pragma once
// Reading the scripts' vectors from Lua values. The scripts' vectors are FFI values whose memory
// starts with their doubles; the engine reads those doubles straight from the value's memory.
// These readers first make sure the value really is such a value, large enough for the doubles
// asked for, so that a wrong argument never makes the engine read memory behind another value.

struct lua_State;

namespace terrain_lua {

// Copies `count` (1-16) doubles of the vector at stack `index` into `out`; false, copying nothing,
// when the value is not a plain FFI value holding at least that many bytes.
bool readVector(lua_State* L, int index, int count, double* out);

// Like readVector, but raises the Lua error "<typeName> expected, got <Lua type name>".
void checkVector(lua_State* L, int index, int count, double* out, const char* typeName);

}  // namespace terrain_lua
