#pragma once
// Double-precision vectors and matrices crossing into Lua and back.
//
// Engine to Lua: the environment's script helper ("p2vec2", "p2vec3", "p2vec4", "p2mat3" of
// "common/vxm") is called with a light userdata pointing at a copy of the doubles and its result
// is the script value. Lua to engine: the doubles are copied from the memory that lua_topointer
// gives for the value (16, 24, 32 or 72 bytes; a matrix column after column). Only the vector
// module's value of that kind (vec2, vec3, vec4 or mat3; const or not) or an FFI array of at least
// that many doubles is read this way; any other value (a table, a number, a vector of another
// kind, an FFI value of another type, a pointer or reference, a type object) is an argument error.

#include <cstdint>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scripting/bind/LuaRef.h"

// Push the script value for the doubles at `values` onto L. A script error in the helper throws
// LuaException; a state without an environment throws std::out_of_range. The stack is unchanged
// on failure.
void luaPushDVec2(lua_State* L, const double* values);
void luaPushDVec3(lua_State* L, const double* values);
void luaPushDVec4(lua_State* L, const double* values);
void luaPushDMat3(lua_State* L, const double* values);

// table[key] = vector or matrix (raw set).
void luaTableSetDVec3(vxbind::TableItem item, const glm::dvec3& value);
void luaTableSetDMat3(vxbind::TableItem item, const glm::dmat3& value);

// The doubles of the value at `index` (throws vxbind::LuaArgError when it is not an FFI value).
void luaReadDoubles(lua_State* L, int index, double* out, int count, const char* typeName);
// The same for callers that report their own error: false, copying nothing, when the value is
// neither the vector module's value of `count` doubles (2, 3, 4 or 9) nor an FFI array of at
// least `count` doubles.
bool luaTryReadDoubles(lua_State* L, int index, double* out, int count);
// The number of doubles an FFI array of doubles holds ("double[n]" or "double[?]", const or not;
// lua_topointer gives its first element), -1 for any other value.
int64_t luaDoubleArrayLength(lua_State* L, int index);
glm::dvec2 luaRefToVec2(const LuaRef& ref);
glm::dvec3 luaRefToVec3(const LuaRef& ref);
glm::dvec4 luaRefToVec4(const LuaRef& ref);
glm::dmat3 luaRefToMat3(const LuaRef& ref);

// True when every component is a finite number. Script values are checked with these before they
// reach the physics world or the audio backend, which a NaN or an infinity would poison.
bool isFiniteVector(const glm::dvec3& value);
bool isFiniteMatrix(const glm::dmat3& value);
