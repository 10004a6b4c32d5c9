/*
 * Turns a Lua option table into a WorldGenOptions block: each optional key is pushed, type-checked
 * and popped, the 0-1 sliders are mapped onto their native ranges, and the byte string is copied
 * into malloc'd memory owned by the block. The protected variant pins the table in the registry
 * and reruns the reader under lua_cpcall, so a type error becomes a false return and an error
 * string instead of a raised error; freeWorldGenOptions releases the copied bytes.
 */
#include "terrain/WorldGenOptionsLua.h"

#include <cstdlib>
#include <cstring>

#include <lua.hpp>

#include "foundation/Log.h"
#include "scripting/LuaVectors.h"

double worldGenRainfallFromSlider(double value) {
  // Two linear pieces meeting at 1 for slider 0.5: 0 maps to 0, 1 maps to 11.
  return value > 0.5 ? (value - 0.5) * 20.0 + 1.0 : value * 2.0;
}

// Slider 0 gives -20, 0.5 gives 0, 1 gives +20.
double worldGenTemperatureOffsetFromSlider(double value) { return (value - 0.5) * 40.0; }

void worldGenMapScaleAndInfluence(int axis, double& s, double& i) {
  // Influence 0-0.5 maps to 0-1 and 0.5-1 to 1-3.
  i = i < 0.5 ? 2.0 * i : (i - 0.5) * 4.0 + 1.0;
  if (s < 0.5) {
    s = (0.5 - s) * 8.0 + 1.0;
    // Scales below 0.5 grow to 1-5 and divide the influence on axes 1 and 2: s = 0, i = 0.75 on
    // axis 1 gives s = 5, i = 0.4.
    if (axis != 0) i = i / s;
  } else {
    // Sliders 0.5-1 give the reciprocal, 1 down to 1/5; the influence stays as mapped.
    s = 1.0 / ((s - 0.5) * 8.0 + 1.0);
  }
}

namespace {

// Pushes table[key]; returns false (popping it) when the value is nil.
bool pushKey(lua_State* L, int table, const char* key) {
  // On true the value stays on top for the caller's pop helper, keeping the stack balanced between
  // keys.
  lua_getfield(L, table, key);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

double popNumber(lua_State* L, const char* key) {
  if (!lua_isnumber(L, -1)) {
    // luaL_error does not return, so the value is left on the stack; numeric strings pass, as
    // lua_isnumber accepts them.
    luaL_error(L, "bad world generation option '%s' (number expected, got %s)", key,
               luaL_typename(L, -1));
  }
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

void popVector(lua_State* L, const char* key, int count, double* out) {
  if (!luaTryReadDoubles(L, -1, out, count)) {
    luaL_error(L, "bad world generation option '%s' (%s expected, got %s)", key,
               count == 3 ? "vec3" : "vec4", luaL_typename(L, -1));
  }
  lua_pop(L, 1);
}

}  // namespace

WorldGenOptions newWorldGenOptionsFromLua(lua_State* L, int tableIndex,
                                          const void* referenceAddress) {
  WorldGenOptions options;
  // Zeroing first leaves every userData group the table does not give at zero.
  std::memset(&options, 0, sizeof(options));

  bool haveTable = L != nullptr && tableIndex != 0;
  if (haveTable) {
    // A relative index becomes absolute so the values pushed while reading do not shift it (top 5,
    // index -1 gives 5); pseudo-indices such as the registry's are kept.
    if (tableIndex < 0 && tableIndex > LUA_REGISTRYINDEX) tableIndex = lua_gettop(L) + tableIndex + 1;
    haveTable = !lua_isnoneornil(L, tableIndex);
  }
  if (!referenceAddress && haveTable) referenceAddress = lua_topointer(L, tableIndex);
  VXLog("newWorldGenOptionsFromLua:%p", referenceAddress);
  options.userDataP = nullptr;

  double heightOffset = 0.0;
  // Rainfall and temperatureOffset start at the mapped values of slider 0.5, since they go through
  // the mapping only when given.
  double rainfall = 1.0;
  double temperatureOffset = 0.0;
  // Slider midpoints: the mapping below turns each scale and influence into 1 before the per-axis
  // factors.
  double scales[3] = {0.5, 0.5, 0.5};
  double influences[3] = {0.5, 0.5, 0.5};

  if (haveTable) {
    if (pushKey(L, tableIndex, "heightOffset")) heightOffset = popNumber(L, "heightOffset");
    if (pushKey(L, tableIndex, "scales")) popVector(L, "scales", 3, scales);
    if (pushKey(L, tableIndex, "influences")) popVector(L, "influences", 3, influences);
    if (pushKey(L, tableIndex, "temperatureOffset"))
      temperatureOffset = worldGenTemperatureOffsetFromSlider(popNumber(L, "temperatureOffset"));
    if (pushKey(L, tableIndex, "rainfall"))
      rainfall = worldGenRainfallFromSlider(popNumber(L, "rainfall"));

    struct UserGroup {
      const char* key;
      WorldGenVec4* target;
    };
    const UserGroup groups[4] = {{"userDataA", &options.userDataA},
                                 {"userDataB", &options.userDataB},
                                 {"userDataC", &options.userDataC},
                                 {"userDataD", &options.userDataD}};
    for (const UserGroup& group : groups) {
      if (!pushKey(L, tableIndex, group.key)) continue;
      double v[4];
      popVector(L, group.key, 4, v);
      *group.target = WorldGenVec4{v[0], v[1], v[2], v[3]};
      VXLog("%s:%.2f,%.2f,%.2f", group.key, v[0], v[1], v[2]);
    }

    if (pushKey(L, tableIndex, "userDataP")) {
      if (!lua_isstring(L, -1)) {
        luaL_error(L, "bad world generation option 'userDataP' (string expected, got %s)",
                   luaL_typename(L, -1));
      }
      size_t length = 0;
      const char* bytes = lua_tolstring(L, -1, &length);
      // At least one byte, so that an empty string is still a present (non-null) buffer.
      auto* copy = static_cast<unsigned char*>(std::malloc(length ? length : 1));
      // A failed allocation leaves userDataP null.
      if (copy && length) std::memcpy(copy, bytes, length);
      // Popped only after the copy, since the string's bytes are only guaranteed while its value
      // is on the stack.
      lua_pop(L, 1);
      options.userDataP = copy;
      VXLog("userDataP found of length:%d", static_cast<int>(length));
    }
  }

  // Applied with or without a table, so absent sliders also take the mapped midpoint.
  for (int i = 0; i < 3; ++i) worldGenMapScaleAndInfluence(i, scales[i], influences[i]);

  options.heightOffset = heightOffset;
  options.rainfall = rainfall;
  options.temperatureOffset = temperatureOffset;
  // Final per-axis factors: with the defaults, scales become {1, 2, 1} and influences {1, 0.25,
  // 2}.
  options.scales = WorldGenVec3{scales[0], scales[1] * 2.0, scales[2]};
  options.influences = WorldGenVec3{influences[0], influences[1] * 0.25, influences[2] * 2.0};
  return options;
}

namespace {

struct ProtectedRead {
  int ref;  // the table, held in the registry for the call (lua_cpcall's function sees no
            // stack of its caller)
  WorldGenOptions options;
};

int readProtected(lua_State* L) {
  auto* read = static_cast<ProtectedRead*>(lua_touserdata(L, 1));
  // lua_cpcall passes the ProtectedRead as light userdata at index 1; the table comes back from
  // the registry, and any luaL_error in the reader unwinds to lua_cpcall.
  lua_rawgeti(L, LUA_REGISTRYINDEX, read->ref);
  read->options = newWorldGenOptionsFromLua(L, -1);
  return 0;
}

}  // namespace

bool tryNewWorldGenOptionsFromLua(lua_State* L, int tableIndex, WorldGenOptions& out,
                                  std::string& error) {
  // With no table the reader touches no keys and cannot raise, so no protected call is needed.
  if (L == nullptr || tableIndex == 0 || lua_isnoneornil(L, tableIndex)) {
    out = newWorldGenOptionsFromLua(L, tableIndex);
    return true;
  }
  const int top = lua_gettop(L);
  lua_pushvalue(L, tableIndex);
  // luaL_ref pops the copy pushed just before, pinning the table for readProtected.
  ProtectedRead read{luaL_ref(L, LUA_REGISTRYINDEX), {}};
  const int status = lua_cpcall(L, readProtected, &read);
  // Released whatever the status, before the stack is reset.
  luaL_unref(L, LUA_REGISTRYINDEX, read.ref);
  if (status == 0) {
    out = read.options;
  } else {
    const char* message = lua_tostring(L, -1);
    // A non-string error object makes lua_tostring return null.
    error = message ? message : "error object is not a string";
    // The absent-table block, so out holds the defaults after a failed read.
    out = newWorldGenOptionsFromLua(nullptr, 0);
  }
  // Drops the error message, leaving L's stack as the caller left it.
  lua_settop(L, top);
  return status == 0;
}

void freeWorldGenOptions(WorldGenOptions& options) {
  // free of null does nothing and the pointer is cleared, so a second call frees nothing.
  std::free(options.userDataP);
  options.userDataP = nullptr;
}
