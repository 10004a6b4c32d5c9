#pragma once
// The engine's own writer of the scripts' byte form of Lua values ("common/vxs"), for the values
// made of plain data: nil, booleans, numbers, strings, vec2/vec3/vec4/mat3 and tables of these
// whose keys are booleans, numbers or strings. It walks the value through the C API and writes the
// bytes the scripts' serializer writes for it, without running the serializer's Lua code.
//
// Everything else (functions, userdata, threads, other FFI values, tables or vectors as keys,
// tables nested deeper than the serializer allows, a cycle, a body larger than the buffer) is left
// to the scripts' serializer, which writes it or raises its own error: the writer reports it and
// writes nothing the caller may use. So is a table with more string keys than the C API's stack
// takes (about 8000): the keys are held there while they are sorted. Runs on the thread that owns
// the environment's state; leaves its stack as it was.

#include <cstddef>
#include <cstdint>

struct lua_State;
class VXLuaEnvironment;

// writeLuaValueBytes' answer for a value left to the scripts' serializer.
inline constexpr int64_t kLuaValueLeftToScripts = -1;

// Writes the value at `index` of the environment's state into out[0, capacity) and returns the
// number of bytes, or kLuaValueLeftToScripts (the bytes in `out` are then meaningless).
int64_t writeLuaValueBytes(VXLuaEnvironment& environment, int index, unsigned char* out, size_t capacity);
