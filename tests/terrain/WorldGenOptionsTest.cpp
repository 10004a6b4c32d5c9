/*
 * Checks how a Lua table becomes a WorldGenOptions block. It covers the defaults for a missing
 * table or missing keys, the mapping of 0..1 slider values onto native ranges, the copying of
 * user-data vectors and the byte string, reads through metatables, Lua errors for wrongly typed
 * values, and the protected read that reports errors as text. optionsFrom reads the value a chunk
 * leaves on top of the stack and pops it. readTableOnTop runs under pcallC, so a raised error
 * comes back as a string. A block holding a userDataP string is released with freeWorldGenOptions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TerrainTestSupport.h"
#include "terrain/WorldGenOptionsLua.h"

namespace {

using terrain_test::LuaState;

// Builds the options from the table left on the stack by `code`.
WorldGenOptions optionsFrom(LuaState& lua, const char* code) {
  lua.run(code);
  WorldGenOptions options = newWorldGenOptionsFromLua(lua.L, -1);
  // Popping the returned table keeps the stack balanced, so optionsFrom can be called again and
  // again in one state, as the slider loop does.
  lua_pop(lua.L, 1);
  return options;
}

// A lua_CFunction can hand nothing but Lua values back, so the block read inside the protected
// call is written into this struct, which pcallC passes as userdata at stack index 1.
struct ErrorCall {
  WorldGenOptions options;
};

int readTableOnTop(lua_State* L) {
  auto* call = static_cast<ErrorCall*>(lua_touserdata(L, 1));
  // The bad chunks assign the global options instead of returning a table, so the table is fetched
  // from there onto the top of the stack.
  lua_getglobal(L, "options");
  call->options = newWorldGenOptionsFromLua(L, -1);
  return 0;
}

// These are also what 0.5 on each slider maps to, as the middle-slider case shows.
void expectDefaults(const WorldGenOptions& o) {
  EXPECT_EQ(o.heightOffset, 0.0);
  EXPECT_EQ(o.rainfall, 1.0);
  EXPECT_EQ(o.temperatureOffset, 0.0);
  EXPECT_EQ(o.scales.x, 1.0);
  EXPECT_EQ(o.scales.y, 2.0);
  EXPECT_EQ(o.scales.z, 1.0);
  EXPECT_EQ(o.influences.x, 1.0);
  EXPECT_EQ(o.influences.y, 0.25);
  EXPECT_EQ(o.influences.z, 2.0);
  EXPECT_EQ(o.userDataP, nullptr);
}

TEST(WorldGenOptions, BlockLayoutIsFixed) {
  // A compile-time check: the block stays 208 bytes, with the string pointer as its last field at
  // byte 200.
  static_assert(sizeof(WorldGenOptions) == 208);
  EXPECT_EQ(offsetof(WorldGenOptions, userDataP), 200u);
}

TEST(WorldGenOptions, NoTableEmptyTableAndMiddleSlidersGiveTheDefaults) {
  LuaState lua;
  terrain_test::LogCapture log;
  // Index 0 is no valid stack slot, so the read falls back to the defaults and logs a line that
  // starts with the function's name.
  expectDefaults(newWorldGenOptionsFromLua(lua.L, 0));
  EXPECT_TRUE(log.contains("newWorldGenOptionsFromLua:"));
  expectDefaults(optionsFrom(lua, "return {}"));
  expectDefaults(optionsFrom(lua, R"LUA(return { scales = vec3(0.5, 0.5, 0.5),
      influences = vec3(0.5, 0.5, 0.5), temperatureOffset = 0.5, rainfall = 0.5 })LUA"));
  const WorldGenOptions none = newWorldGenOptionsFromLua(lua.L, 0);
  const WorldGenVec4 zero{0, 0, 0, 0};
  // Comparing bytes rather than doubles also catches a negative zero or stray padding in the unset
  // vector.
  EXPECT_EQ(std::memcmp(&none.userDataA, &zero, sizeof(zero)), 0) << "block fully defined";
}

TEST(WorldGenOptions, SliderEndsMapOntoTheNativeRanges) {
  LuaState lua;
  struct Case {
    const char* table;
    double rainfall, temperature;
    WorldGenVec3 scales, influences;
  };
  // The expected values, traced: rainfall 0, 0.5, 0.75 and 1 give 0, 1, 6 and 11, so the mapping
  // is not linear. Temperature 0 and 1 give -20 and 20. A scale of 0 multiplies the defaults by 5
  // and a scale of 1 by 0.2. An influence of 1 triples the defaults and 0 zeroes them. With scales
  // at 0, influences y and z are divided by 5 while x is not. A numeric string such as '0.75' is
  // read as its number.
  const Case cases[] = {
      {"return { rainfall = 0, temperatureOffset = 0 }", 0.0, -20.0, {1, 2, 1}, {1, 0.25, 2}},
      {"return { rainfall = 1, temperatureOffset = 1 }", 11.0, 20.0, {1, 2, 1}, {1, 0.25, 2}},
      {"return { scales = vec3(0, 0, 0) }", 1.0, 0.0, {5, 10, 5}, {1, 0.25 / 5, 2.0 / 5}},
      {"return { scales = vec3(1, 1, 1) }", 1.0, 0.0, {0.2, 0.4, 0.2}, {1, 0.25, 2}},
      {"return { influences = vec3(0, 0, 0) }", 1.0, 0.0, {1, 2, 1}, {0, 0, 0}},
      {"return { influences = vec3(1, 1, 1) }", 1.0, 0.0, {1, 2, 1}, {3, 0.75, 6}},
      {"return { scales = vec3(0, 0, 0), influences = vec3(1, 1, 1) }", 1.0, 0.0, {5, 10, 5},
       {3, 3.0 / 5 * 0.25, 3.0 / 5 * 2}},
      {"return { rainfall = '0.75' }", 6.0, 0.0, {1, 2, 1}, {1, 0.25, 2}},
  };
  for (const Case& c : cases) {
    const WorldGenOptions o = optionsFrom(lua, c.table);
    EXPECT_DOUBLE_EQ(o.rainfall, c.rainfall) << c.table;
    EXPECT_DOUBLE_EQ(o.temperatureOffset, c.temperature) << c.table;
    EXPECT_DOUBLE_EQ(o.scales.x, c.scales.x) << c.table;
    EXPECT_DOUBLE_EQ(o.scales.y, c.scales.y) << c.table;
    EXPECT_DOUBLE_EQ(o.scales.z, c.scales.z) << c.table;
    EXPECT_DOUBLE_EQ(o.influences.x, c.influences.x) << c.table;
    EXPECT_DOUBLE_EQ(o.influences.y, c.influences.y) << c.table;
    EXPECT_DOUBLE_EQ(o.influences.z, c.influences.z) << c.table;
  }
}

TEST(WorldGenOptions, UserDataIsCopiedAndLogged) {
  LuaState lua;
  terrain_test::LogCapture log;
  // The Lua string holds an embedded zero byte; all five bytes are copied, not just the two before
  // it.
  WorldGenOptions o = optionsFrom(lua, R"LUA(return { heightOffset = -0.25,
      userDataA = vec4(1, 2, 3, 4), userDataD = vec4(-1, 0.125, 9, 10),
      userDataP = "ab\0cd" })LUA");
  EXPECT_EQ(o.heightOffset, -0.25);
  EXPECT_EQ(o.userDataA.w, 4.0);
  EXPECT_EQ(o.userDataD.y, 0.125);
  EXPECT_EQ(o.userDataB.x, 0.0);
  ASSERT_NE(o.userDataP, nullptr);
  EXPECT_EQ(std::memcmp(o.userDataP, "ab\0cd", 5), 0);
  EXPECT_TRUE(log.contains("userDataA:1.00,2.00,3.00"));
  // Each logged vector shows three components with two decimals, so 0.125 appears as 0.12. A key
  // that is absent logs nothing.
  EXPECT_TRUE(log.contains("userDataD:-1.00,0.12,9.00"));
  EXPECT_FALSE(log.contains("userDataB:"));
  EXPECT_TRUE(log.contains("userDataP found of length:5"));
  freeWorldGenOptions(o);
  // Freeing resets the pointer to null.
  EXPECT_EQ(o.userDataP, nullptr);

  WorldGenOptions empty = optionsFrom(lua, "return { userDataP = '' }");
  // An empty string still gives a non-null pointer, which keeps a present-but-empty string apart
  // from an absent one.
  EXPECT_NE(empty.userDataP, nullptr) << "an empty string is present";
  EXPECT_TRUE(log.contains("userDataP found of length:0"));
  freeWorldGenOptions(empty);
}

TEST(WorldGenOptions, KeysAreReadThroughMetatables) {
  LuaState lua;
  const WorldGenOptions o = optionsFrom(
      lua, "return setmetatable({}, { __index = { rainfall = 0, heightOffset = 2 } })");
  EXPECT_EQ(o.rainfall, 0.0);
  EXPECT_EQ(o.heightOffset, 2.0);
}

TEST(WorldGenOptions, WrongTypesRaiseLuaErrorsWithoutReadingThem) {
  LuaState lua;
  const char* bad[] = {
      "options = { scales = { 0.1, 0.2, 0.3 } }",       // a table is not a vector
      "options = { scales = 'abc' }",
      "options = { influences = vec2(1, 2) }",          // too small for three doubles
      "options = { userDataA = vec3(1, 2, 3) }",        // too small for four
      "options = { influences = vec4(0, 0, 0, 9) }",    // a vector of another kind
      "options = { userDataB = ffi.new('double *') }",  // a pointer, not the doubles
      "options = { rainfall = 'wet' }",
      "options = { heightOffset = {} }",
      "options = { userDataP = {} }",
  };
  lua.run("ffi = require('ffi')");
  for (const char* code : bad) {
    lua.run(code);
    ErrorCall call;
    const std::string error = lua.pcallC(readTableOnTop, &call);
    EXPECT_NE(error, "") << code;
    EXPECT_NE(error.find("expected"), std::string::npos) << error;
  }
  // A cdata array of four doubles is accepted where a vec4 was refused above, so the check is on
  // the kind of value and not only its size.
  lua.run("options = { influences = ffi.new('double[4]', 0, 0, 0, 9) }");  // an array of enough doubles
  ErrorCall call;
  EXPECT_EQ(lua.pcallC(readTableOnTop, &call), "");
  EXPECT_EQ(call.options.influences.x, 0.0);
}

// Read outside any Lua call (as the terrain generator does): a malformed table is refused with
// the error's text instead of raising, the stack is left as it was, and the block is the default.
TEST(WorldGenOptions, TheProtectedReadRefusesMalformedTablesWithoutRaising) {
  LuaState lua;
  lua.run("return { rainfall = 'wet' }");
  // The 7 sits above the table, so -2 must be resolved to the table before the read pushes
  // anything of its own.
  lua.run("return 7");  // something above the table, so that a relative index is resolved
  const int top = lua_gettop(lua.L);
  WorldGenOptions options;
  // A non-default value shows that a failed read resets the whole block to the defaults rather
  // than leaving it as it was.
  options.heightOffset = 5.0;
  std::string error;
  EXPECT_FALSE(tryNewWorldGenOptionsFromLua(lua.L, -2, options, error));
  EXPECT_NE(error.find("rainfall"), std::string::npos) << error;
  EXPECT_EQ(lua_gettop(lua.L), top);
  EXPECT_EQ(lua_tonumber(lua.L, -1), 7.0);
  expectDefaults(options);

  lua.run("return { heightOffset = 0.25, userDataP = 'abc' }");
  error.clear();
  ASSERT_TRUE(tryNewWorldGenOptionsFromLua(lua.L, -1, options, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(options.heightOffset, 0.25);
  ASSERT_NE(options.userDataP, nullptr);
  EXPECT_EQ(std::memcmp(options.userDataP, "abc", 3), 0);
  freeWorldGenOptions(options);
  EXPECT_EQ(lua_gettop(lua.L), top + 1);

  lua_pushnil(lua.L);
  // A nil counts as no table: the read succeeds and gives the defaults.
  EXPECT_TRUE(tryNewWorldGenOptionsFromLua(lua.L, -1, options, error));
  expectDefaults(options);
}

}  // namespace
