#include "terrain/LuaVectorRead.h"

#include <cstring>

#include <lua.hpp>

namespace terrain_lua {
namespace {

// The registry key of the per-state size checker.
char checkerKey;

// Returns the byte size of a value when it is an FFI value whose memory holds the data itself
// (not a pointer or a reference to data elsewhere), otherwise nil. Sizes are remembered per
// FFI type, so that the common case costs one table lookup.
const char* kCheckerSource = R"LUA(
local ffi = require("ffi")
local sizeof, typeof, find, tostring, tonumber, pcall, type =
  ffi.sizeof, ffi.typeof, string.find, tostring, tonumber, pcall, type
local known = {}
return function(v)
  if type(v) ~= "cdata" then return nil end
  local ct = typeof(v)
  local id = tonumber(ct)
  local size = id and known[id]
  if size ~= nil then
    if size == false then return nil end
    return size
  end
  local name = tostring(ct)
  local ok, s = pcall(sizeof, v)
  local fixed = false
  if ok and s and not find(name, "*", 1, true) and not find(name, "&", 1, true) then
    fixed = s
  end
  -- Variable-length types differ per value: only fixed-size types are remembered.
  local okFixed, fixedSize = pcall(sizeof, ct)
  if id and okFixed and fixedSize then known[id] = fixed end
  if fixed == false then return nil end
  return fixed
end
)LUA";

// Pushes the checker, creating it on first use in this state.
void pushChecker(lua_State* L) {
  lua_pushlightuserdata(L, &checkerKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return;
  lua_pop(L, 1);
  if (luaL_loadbuffer(L, kCheckerSource, std::strlen(kCheckerSource), "=vectorCheck") != 0) {
    lua_error(L);
  }
  lua_call(L, 0, 1);
  lua_pushlightuserdata(L, &checkerKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

bool readVector(lua_State* L, int index, int count, double* out) {
  if (count < 1 || count > 16) return false;
  if (lua_type(L, index) != 10 /* LuaJIT's cdata */) return false;
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  pushChecker(L);
  lua_pushvalue(L, index);
  lua_call(L, 1, 1);
  const bool fits = lua_isnumber(L, -1) &&
                    lua_tonumber(L, -1) >= static_cast<double>(count) * sizeof(double);
  lua_pop(L, 1);
  if (!fits) return false;
  std::memcpy(out, lua_topointer(L, index), static_cast<size_t>(count) * sizeof(double));
  return true;
}

void checkVector(lua_State* L, int index, int count, double* out, const char* typeName) {
  if (!readVector(L, index, count, out)) {
    luaL_error(L, "%s expected, got %s", typeName, luaL_typename(L, index));
  }
}

}  // namespace terrain_lua
