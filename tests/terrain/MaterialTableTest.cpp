/*
 * Checks how Lua-described materials are packed into four-byte colours and stored in a
 * MaterialTable by index and by key. Each table test runs Lua code that assigns a global
 * "materials" array. It then calls buildFromLuaArray inside a protected C call, so a Lua error
 * comes back as a string instead of escaping the test, and an empty string means the build
 * succeeded. The cases cover the byte packing, second colours and edge decals, unknown keys and
 * indices, holes and duplicate keys, rejected entries leaving the earlier table in place, and the
 * shipped material script.
 */
#include <gtest/gtest.h>

#include <string>

#include "TerrainTestSupport.h"
#include "terrain/MaterialTable.h"

namespace {

using terrain_test::LuaState;

// Carries the table through the protected call as userdata, because a lua_CFunction receives only
// the Lua state.
struct Build {
  MaterialTable* table;
};

// Runs under pcallC with the Build as argument 1, so an error raised while building from the
// global array is caught and returned by build().
int buildFromGlobal(lua_State* L) {
  auto* build = static_cast<Build*>(lua_touserdata(L, 1));
  lua_getglobal(L, "materials");
  build->table->buildFromLuaArray(L, -1);
  return 0;
}

// Builds `table` from the array the Lua code assigns to the global "materials"; returns the error.
std::string build(LuaState& lua, MaterialTable& table, const char* code) {
  lua.run(code);
  lua_pop(lua.L, 1);
  Build b{&table};
  // The protected call's error text is returned, and an empty string means buildFromLuaArray
  // finished without raising.
  return lua.pcallC(buildFromGlobal, &b);
}

// Byte i counts from the least significant end, so in these tests byte 0 holds red and byte 3
// holds roughness and metal; for 0xFF007FFF, bytes 0 to 3 are 255, 127, 0, 255.
inline uint8_t byteOf(uint32_t packed, int i) { return static_cast<uint8_t>(packed >> (8 * i)); }

TEST(MaterialPacking, ColourRoughnessAndMetalFillTheFourBytes) {
  struct Case {
    glm::dvec3 color;
    float roughness, metal;
    uint8_t r, g, b, a;
  };
  // The channels are clamped to 0..1 and scaled by 255, truncating (0.5 gives 127, 0.25 gives 63).
  // The alpha byte holds roughness times 127 in its low seven bits (0.5 gives 63, and 3 clamps to
  // 127), plus 128 when metal is above 0.5.
  const Case cases[] = {
      {{1.0, 0.5, 0.0}, 1.0f, 1.0f, 255, 127, 0, 255},
      {{1.0, 0.5, 0.0}, 0.5f, 0.0f, 255, 127, 0, 63},
      {{-0.5, 2.0, 0.25}, 3.0f, 0.5f, 0, 255, 63, 127},  // clamped; metal needs > 0.5
      {{0.0, 0.0, 0.0}, -1.0f, 0.51f, 0, 0, 0, 128},
  };
  for (const Case& c : cases) {
    const uint32_t packed = packMaterialColor(c.color, c.roughness, c.metal);
    EXPECT_EQ(byteOf(packed, 0), c.r);
    EXPECT_EQ(byteOf(packed, 1), c.g);
    EXPECT_EQ(byteOf(packed, 2), c.b);
    EXPECT_EQ(byteOf(packed, 3), c.a);
  }
}

TEST(MaterialTable, ReadsEntriesSecondColoursAndEdgeDecals) {
  LuaState lua;
  MaterialTable table;
  ASSERT_EQ(build(lua, table, R"LUA(materials = {
    { key = "metalOrange", color = vec3(1, 0.5, 0), roughness = 1, metal = 1,
      colorB = vec3(0, 1, 0) },
    { key = "rough", color = vec3(0.2, 0.2, 0.2), roughness = 0.5, metal = 1,
      roughnessB = 1, decal = false },
    { key = "edged", color = vec3(0, 0, 1), roughness = 0, metal = 0,
      edgeDecal = { textureLocations = { vec4(0, 0, 0.5, 0.5), vec4(0.5, 0, 1, 0.5) },
                    size = vec2(0.75, 0.25), discardFaces = true } },
  })LUA"), "");
  ASSERT_EQ(table.size(), 3u);

  const VXMaterial* orange = table.materialWithIndex(1);
  ASSERT_NE(orange, nullptr);
  // Bytes from low to high are r 255, g 127, b 0, a 255, where a is roughness 127 plus the metal
  // bit 128.
  EXPECT_EQ(orange->packedColor, 0xFF007FFFu);
  // Bytes from low to high are r 0, g 255, b 0, then alpha 255 taken from the first roughness and
  // metal.
  EXPECT_EQ(orange->packedColorB, 0xFF00FF00u) << "colorB's RGB with the first alpha";
  EXPECT_FALSE(orange->decal);
  // The expected value for an entry that has no edgeDecal table.
  EXPECT_EQ(orange->extraIndex, -1);

  const VXMaterial* rough = table.materialWithIndex(2);
  // The expected flag follows whether the decal field is present, not its boolean value.
  EXPECT_TRUE(rough->decal) << "a decal value of false still counts";
  // Roughness 0.5 gives 63, and metal 1 adds the 128 bit.
  EXPECT_EQ(byteOf(rough->packedColor, 3), 63 + 128);
  EXPECT_EQ(byteOf(rough->packedColorB, 3), 127) << "roughnessB without metalB clears metal";
  // Without colorB, the low three bytes (RGB) of the second colour repeat the first.
  EXPECT_EQ(rough->packedColorB & 0xFFFFFFu, rough->packedColor & 0xFFFFFFu);

  // Indices start at 1 and follow the order of the array.
  EXPECT_EQ(table.materialIndexForName("edged"), 3u);
  const MaterialEdgeDecal decal = table.materialForIndex(3);
  ASSERT_EQ(decal.textureLocations.size(), 2u);
  EXPECT_EQ(decal.textureLocations[1], glm::dvec4(0.5, 0, 1, 0.5));
  EXPECT_EQ(decal.size, glm::vec2(0.75f, 0.25f));
  EXPECT_TRUE(decal.discardFaces);
  EXPECT_TRUE(table.materialForIndex(1).textureLocations.empty());
  // An index with no material gives a default edge decal: no locations, zero size and no face
  // discarding.
  const MaterialEdgeDecal none = table.materialForIndex(42);
  EXPECT_TRUE(none.textureLocations.empty());
  EXPECT_EQ(none.size, glm::vec2(0.0f));
  EXPECT_FALSE(none.discardFaces);
}

TEST(MaterialTable, UnknownKeysLogAndReturnMinusOne) {
  LuaState lua;
  MaterialTable table;
  terrain_test::LogCapture log;
  ASSERT_EQ(build(lua, table, "materials = {}"), "");
  EXPECT_EQ(table.size(), 0u);
  // An unknown key gives all bits set instead of an index and logs the error line checked below.
  EXPECT_EQ(table.materialIndexForName("grass"), 0xFFFFFFFFu);
  EXPECT_TRUE(log.contains("ERROR:No material named:grass"));
}

TEST(MaterialTable, HolesEndTheArrayAndLaterKeysWin) {
  LuaState lua;
  MaterialTable table;
  ASSERT_EQ(build(lua, table, R"LUA(materials = {
    { key = "a", color = vec3(1, 1, 1), roughness = 0, metal = 0 },
    { key = "a", color = vec3(0, 0, 0), roughness = 0, metal = 0 },
  }
  materials[4] = { key = "late", color = vec3(1, 1, 1), roughness = 0, metal = 0 })LUA"), "");
  // Reading stops at the first nil, so the entry stored at 4 after the hole at 3 is never read.
  // The second "a" takes the name, while index 1 keeps the first entry.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.materialIndexForName("a"), 2u);
  EXPECT_NE(table.materialWithIndex(1), nullptr) << "the earlier one stays reachable by index";
  EXPECT_EQ(table.materialIndexForName("late"), 0xFFFFFFFFu);
}

TEST(MaterialTable, BadEntriesRaiseLuaErrorsAndLeaveTheTable) {
  LuaState lua;
  MaterialTable table;
  ASSERT_EQ(build(lua, table, R"LUA(materials = {
    { key = "kept", color = vec3(1, 1, 1), roughness = 0, metal = 0 } })LUA"), "");
  // In order, each chunk lacks roughness, has a text roughness, lacks metal, lacks key, or lacks
  // color. The others give color as a plain table or a vec2, give an edge decal without locations,
  // with empty locations, or with a vec3 location, or use an array entry that is not a table.
  const char* bad[] = {
      "materials = { { key = 'x', color = vec3(1, 1, 1), metal = 0 } }",
      "materials = { { key = 'x', color = vec3(1, 1, 1), roughness = 'smooth', metal = 0 } }",
      "materials = { { key = 'x', color = vec3(1, 1, 1), roughness = 0 } }",
      "materials = { { color = vec3(1, 1, 1), roughness = 0, metal = 0 } }",
      "materials = { { key = 'x', roughness = 0, metal = 0 } }",
      "materials = { { key = 'x', color = { 1, 1, 1 }, roughness = 0, metal = 0 } }",
      "materials = { { key = 'x', color = vec2(1, 1), roughness = 0, metal = 0 } }",
      "materials = { { key = 'x', color = vec3(1, 1, 1), roughness = 0, metal = 0, "
      "edgeDecal = { size = vec2(1, 1) } } }",
      "materials = { { key = 'x', color = vec3(1, 1, 1), roughness = 0, metal = 0, "
      "edgeDecal = { textureLocations = {} } } }",
      "materials = { { key = 'x', color = vec3(1, 1, 1), roughness = 0, metal = 0, "
      "edgeDecal = { textureLocations = { vec3(1, 1, 1) }, size = vec2(1, 1) } } }",
      "materials = { 5 }",
  };
  for (const char* code : bad) {
    EXPECT_NE(build(lua, table, code), "") << code;
    // A failed build must leave the table from the earlier good build, so "kept" still resolves to
    // index 1.
    EXPECT_EQ(table.materialIndexForName("kept"), 1u) << code;
  }
}

TEST(MaterialScript, OurMaterialSetLoadsWithWhatAPlanetNeeds) {
  LuaState lua;
  MaterialTable table;
  ASSERT_EQ(build(lua, table, R"LUA(
    local module = vxrequire("common/material")
    materials = module:materials())LUA"), "");
  EXPECT_GE(table.size(), 20u);
  for (const char* key : {"water", "sand", "grass", "rock", "snow", "dirt", "ice", "gravel"}) {
    EXPECT_NE(table.materialIndexForName(key), 0xFFFFFFFFu) << key;
  }
  // In the shipped set, grass carries an edge decal and water carries none.
  EXPECT_FALSE(table.materialForIndex(table.materialIndexForName("grass")).textureLocations.empty());
  EXPECT_TRUE(table.materialForIndex(table.materialIndexForName("water")).textureLocations.empty());
  const VXMaterial* gold = table.materialWithIndex(table.materialIndexForName("gold"));
  ASSERT_NE(gold, nullptr);
  // Gold must have the metal bit, which is the 128 bit of the alpha byte.
  EXPECT_GE(byteOf(gold->packedColor, 3), 128) << "metal bit";
  // Every key is unique: each index maps back to itself.
  for (const auto& [index, material] : table.materials()) EXPECT_EQ(material.index, index);
}

}  // namespace
