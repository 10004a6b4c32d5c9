#pragma once
// Vector arguments of the terrain's bound Lua functions, read with the size check of
// terrain/LuaVectorRead.h: a value that is not an FFI value holding the doubles raises
// "bad argument #n to 'f' (vec3 expected, got <type>)" instead of being read.
//
//   double get(const Noise3DFast* noise, LuaVec3Arg point, int octaves);

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scripting/bind/Stack.h"
#include "terrain/LuaVectorRead.h"

template <class V, int N>
struct LuaVectorArg {
  V value;
};
using LuaVec2Arg = LuaVectorArg<glm::dvec2, 2>;
using LuaVec3Arg = LuaVectorArg<glm::dvec3, 3>;
using LuaVec4Arg = LuaVectorArg<glm::dvec4, 4>;

namespace vxbind {

template <class V, int N>
struct Stack<LuaVectorArg<V, N>> {
  static constexpr const char* typeName() { return N == 2 ? "vec2" : N == 3 ? "vec3" : "vec4"; }
  static LuaVectorArg<V, N> get(lua_State* L, int index) {
    LuaVectorArg<V, N> arg;
    if (!terrain_lua::readVector(L, index, N, &arg.value[0])) throwTypeError(L, index, typeName());
    return arg;
  }
};

}  // namespace vxbind
