#include "scripting/LuaVectors.h"

#include <cmath>
#include <cstring>

#include "scripting/VXLuaEnvironment.h"

namespace {

// LuaJIT's type tag of FFI values (lua_type returns it; lua.h has no name for it).
constexpr int kLuaTypeCData = 10;

char kVectorCheckerKey;

// Whether an FFI value is a vector or matrix of the scripts' vector module of `count` doubles
// (vec2, vec3, vec4 or mat3 for 2, 3, 4 or 9; qualifiers allowed), whose memory holds those
// doubles: 1 or 0. A vector of another size is not one (a vec4 is no vec2), nor a pointer or a
// reference to one (their memory is the address), nor the type object itself (tonumber gives its
// type number; its memory is that number).
const char* kVectorCheckerSource = R"lua(
local ffi = require("ffi")
local sizeof, typeof, istype, tonumber, tostring, find, pcall = ffi.sizeof, ffi.typeof, ffi.istype, tonumber, tostring, string.find, pcall
local names = { [2] = "vxm_vec2", [3] = "vxm_vec3", [4] = "vxm_vec4", [9] = "vxm_mat3" }
local kinds = {}
local holdsData = {}
return function(v, count)
  local kind = kinds[count]
  if kind == nil then
    local name = names[count]
    if not name then return 0 end
    local ok, found = pcall(typeof, name)
    -- Not declared in this state yet: no value of it exists (looked up again next time).
    if not ok then return 0 end
    kind = found
    kinds[count] = kind
  end
  if not istype(kind, v) or tonumber(v) ~= nil then return 0 end
  local ct = typeof(v)
  local id = tonumber(ct)
  local holds = holdsData[id]
  if holds == nil then
    holds = not find(tostring(ct), "[*&]")
    holdsData[id] = holds
  end
  return (holds and sizeof(ct) >= count * 8) and 1 or 0
end
)lua";

// Pushes the function that `source` returns, compiled once per state and kept in the registry
// under `key`; false when it does not compile (nothing pushed).
bool pushCachedChecker(lua_State* L, void* key, const char* source, const char* name) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  if (luaL_loadbuffer(L, source, std::strlen(source), name) != 0) {
    lua_pop(L, 1);
    return false;
  }
  lua_call(L, 0, 1);
  lua_pushlightuserdata(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return true;
}

// The checker's number for the value at `index` and the count (`fallback` when it gives none).
double checkValue(lua_State* L, int index, int count, void* key, const char* source, const char* name,
                  double fallback) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  if (!pushCachedChecker(L, key, source, name)) return fallback;
  lua_pushvalue(L, index);
  lua_pushinteger(L, count);
  lua_call(L, 2, 1);
  double result = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : fallback;
  lua_pop(L, 1);
  return result;
}

// Whether the FFI value at `index` is a script vector or matrix of `count` doubles.
bool isScriptVectorOf(lua_State* L, int index, int count) {
  return checkValue(L, index, count, &kVectorCheckerKey, kVectorCheckerSource, "=vectorKind", 0) == 1;
}

char kDoubleArrayCheckerKey;

// The byte size of an FFI array of doubles (of fixed or variable length), -1 otherwise (also for
// the array's type object, whose memory is its type number).
const char* kDoubleArrayCheckerSource = R"lua(
local ffi = require("ffi")
local sizeof, typeof, tonumber, tostring, find = ffi.sizeof, ffi.typeof, tonumber, tostring, string.find
return function(v)
  if tonumber(v) ~= nil then return -1 end
  local name = tostring(typeof(v))
  if find(name, "^ctype<double %[[%d?]+%]>$") or find(name, "^ctype<const double %[[%d?]+%]>$") then
    return sizeof(v) or -1
  end
  return -1
end
)lua";

void pushThroughHelper(lua_State* L, VXLuaRef* (VXLuaEnvironment::*helper)() const,
                       const double* values, int count) {
  VXLuaEnvironment* environment = VXLuaEnvironment::environmentOfRunningState(L);
  VXLuaRef* function = (environment->*helper)();
  double copy[9];
  std::memcpy(copy, values, sizeof(double) * static_cast<size_t>(count));
  int top = lua_gettop(L);
  if (function) {
    function->push(L);  // checks the owning thread
  } else {
    lua_pushnil(L);
  }
  lua_pushlightuserdata(L, copy);
  try {
    pcallWithTraceback(L, 1);
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
}

template <class V, int N>
V refToValue(const LuaRef& ref, const char* typeName) {
  V value;
  lua_State* L = ref.state();
  ref.push();
  try {
    luaReadDoubles(L, -1, reinterpret_cast<double*>(&value), N, typeName);
  } catch (...) {
    lua_pop(L, 1);
    throw;
  }
  lua_pop(L, 1);
  return value;
}

}  // namespace

void luaPushDVec2(lua_State* L, const double* values) {
  pushThroughHelper(L, &VXLuaEnvironment::p2vec2Function, values, 2);
}
void luaPushDVec3(lua_State* L, const double* values) {
  pushThroughHelper(L, &VXLuaEnvironment::p2vec3Function, values, 3);
}
void luaPushDVec4(lua_State* L, const double* values) {
  pushThroughHelper(L, &VXLuaEnvironment::p2vec4Function, values, 4);
}
void luaPushDMat3(lua_State* L, const double* values) {
  pushThroughHelper(L, &VXLuaEnvironment::p2mat3Function, values, 9);
}

void luaTableSetDVec3(vxbind::TableItem item, const glm::dvec3& value) {
  luaPushDVec3(item.state(), &value[0]);
  item.setFromTop();
}

void luaTableSetDMat3(vxbind::TableItem item, const glm::dmat3& value) {
  luaPushDMat3(item.state(), &value[0][0]);
  item.setFromTop();
}

bool luaTryReadDoubles(lua_State* L, int index, double* out, int count) {
  if (count <= 0 || lua_type(L, index) != kLuaTypeCData) return false;
  // Another kind of value would be read as doubles it does not hold, or a smaller one (or a
  // pointer) would make the copy read memory behind it.
  if (!isScriptVectorOf(L, index, count) && luaDoubleArrayLength(L, index) < count) return false;
  const void* memory = lua_topointer(L, index);
  if (!memory) return false;
  std::memcpy(out, memory, sizeof(double) * static_cast<size_t>(count));
  return true;
}

int64_t luaDoubleArrayLength(lua_State* L, int index) {
  if (lua_type(L, index) != kLuaTypeCData) return -1;
  const double bytes =
      checkValue(L, index, 0, &kDoubleArrayCheckerKey, kDoubleArrayCheckerSource, "=doubleArray", -1);
  if (bytes < 0) return -1;
  return static_cast<int64_t>(bytes / sizeof(double));
}

void luaReadDoubles(lua_State* L, int index, double* out, int count, const char* typeName) {
  if (!luaTryReadDoubles(L, index, out, count)) vxbind::throwTypeError(L, index, typeName);
}

glm::dvec2 luaRefToVec2(const LuaRef& ref) { return refToValue<glm::dvec2, 2>(ref, "vec2"); }
glm::dvec3 luaRefToVec3(const LuaRef& ref) { return refToValue<glm::dvec3, 3>(ref, "vec3"); }
glm::dvec4 luaRefToVec4(const LuaRef& ref) { return refToValue<glm::dvec4, 4>(ref, "vec4"); }
glm::dmat3 luaRefToMat3(const LuaRef& ref) { return refToValue<glm::dmat3, 9>(ref, "mat3"); }

namespace vxbind {

void Stack<glm::dvec2>::push(lua_State* L, const glm::dvec2& v) { luaPushDVec2(L, &v[0]); }
void Stack<glm::dvec3>::push(lua_State* L, const glm::dvec3& v) { luaPushDVec3(L, &v[0]); }
void Stack<glm::dvec4>::push(lua_State* L, const glm::dvec4& v) { luaPushDVec4(L, &v[0]); }
void Stack<glm::dmat3>::push(lua_State* L, const glm::dmat3& m) { luaPushDMat3(L, &m[0][0]); }

glm::dvec2 Stack<glm::dvec2>::get(lua_State* L, int index) {
  glm::dvec2 v;
  luaReadDoubles(L, index, &v[0], 2, "vec2");
  return v;
}
glm::dvec3 Stack<glm::dvec3>::get(lua_State* L, int index) {
  glm::dvec3 v;
  luaReadDoubles(L, index, &v[0], 3, "vec3");
  return v;
}
glm::dvec4 Stack<glm::dvec4>::get(lua_State* L, int index) {
  glm::dvec4 v;
  luaReadDoubles(L, index, &v[0], 4, "vec4");
  return v;
}
glm::dmat3 Stack<glm::dmat3>::get(lua_State* L, int index) {
  glm::dmat3 m;
  luaReadDoubles(L, index, &m[0][0], 9, "mat3");
  return m;
}

}  // namespace vxbind

bool isFiniteVector(const glm::dvec3& value) {
  return std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z);
}

bool isFiniteMatrix(const glm::dmat3& value) {
  return isFiniteVector(value[0]) && isFiniteVector(value[1]) && isFiniteVector(value[2]);
}
