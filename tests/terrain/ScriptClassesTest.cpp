// The terrain's script classes in real engine environments: vxNoise, the material table read from
// "common/material", the type constants and the TerrainFaceVert building blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "TerrainTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/EngineEnums.h"
#include "terrain/MaterialTable.h"
#include "terrain/Noise3DFast.h"
#include "terrain/NoiseLua.h"
#include "terrain/TerrainFaceVertLua.h"
#include "terrain/TerrainLuaEnvironmentSetups.h"

namespace {

using terrain_test::contains;
using terrain_test::errorOf;
using terrain_test::eval;
using terrain_test::number;
using terrain_test::run;

// Every environment loads the resource scripts. The name is the only thing that varies: the set-up
// test passes thread names such as "MainThread" and "Server".
std::unique_ptr<VXLuaEnvironment> makeEnvironment(const char* name = "Test") {
  return std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), name);
}

// ---- vxNoise ----

class NoiseClassTest : public ::testing::Test {
 protected:
  // vxNoise is registered here explicitly. The vxm vec3 constructor is put in a global so the test
  // strings can build points.
  void SetUp() override {
    environment = makeEnvironment();
    registerNoiseClass(*environment);
    run(*environment, "vxm = vxrequire('common/vxm') vec3 = vxm.vec3");
  }
  // Held for the fixture's whole life, so log output from every step of a test goes to this
  // capture.
  terrain_test::LogCapture log;
  std::unique_ptr<VXLuaEnvironment> environment;
};

// Each case runs the same seed, persistence, point and octave count through the script class and
// through Noise3DFast directly. The results must be equal bit for bit, not just close.
TEST_F(NoiseClassTest, GivesTheSameValuesAsCpp) {
  struct Case {
    int seed;
    double persistence;
    glm::dvec3 point;
    int octaves;
  } cases[] = {
      {29214, 0.825, {0.3, -0.7, 0.1}, 1},  {29214, 0.825, {12.25, 3.5, -800.125}, 6},
      {-77, 0.5, {0.5, 0.5, 0.5}, 2},       {0, 0.6, {1000.3, -4000.9, 2047.5}, 4},
      {456895, 0.825, {-0.01, 0.02, 0.03}, 0},
  };
  for (const auto& c : cases) {
    const Noise3DFast noise(c.seed, c.persistence);
    // Seventeen significant digits make the persistence reach Lua as exactly the same double,
    // which the exact comparisons below depend on.
    run(*environment, "n = vxNoise(" + std::to_string(c.seed) + ", " + fmt::format("{:.17g}", c.persistence) + ")");
    const std::string p = fmt::format("vec3({:.17g}, {:.17g}, {:.17g})", c.point.x, c.point.y, c.point.z);
    const std::string o = std::to_string(c.octaves);
    EXPECT_EQ(number(*environment, "n:get(" + p + ", " + o + ")"), noise.get(c.point, c.octaves));
    EXPECT_EQ(number(*environment, "n:getInt(" + p + ", " + o + ", 1000)"),
              noise.getInt(c.point, c.octaves, 1000));
    // The id goes into the script as a hex string. All-ones, for example, is written
    // 'ffffffffffffffff', so the full 64-bit value is spelled out rather than passed as a Lua
    // number.
    for (uint64_t id : {0x1ull, 0xabcdef0123ull, 0xffffffffffffffffull}) {
      const std::string chance = fmt::format("n:getChance({}, {}, 3, 10, '{:x}', 17)", p, o, id);
      EXPECT_EQ(eval(*environment, chance), noise.getChance(c.point, c.octaves, 3, 10, id, 17) ? "true" : "false")
          << chance;
    }
  }
}

// Ranges of 0 and 1 give 0 from getInt, and a fourth getChance argument of 0 gives false. The
// whole-number point must give exactly 0 rather than an error or a non-number.
TEST_F(NoiseClassTest, EdgeArgumentsGiveDefinedValues) {
  run(*environment, "n = vxNoise(5, 0.5)");
  EXPECT_EQ(eval(*environment, "n:getInt(vec3(0.3, 0.2, 0.1), 3, 0)"), "0");
  EXPECT_EQ(eval(*environment, "n:getInt(vec3(0.3, 0.2, 0.1), 3, 1)"), "0");
  EXPECT_EQ(eval(*environment, "n:getChance(vec3(0.3, 0.2, 0.1), 3, 5, 0, 'ab', 1)"), "false");
  EXPECT_EQ(eval(*environment, "n:get(vec3(3, -4, 5), 1)"), "0");
}

TEST_F(NoiseClassTest, NonVectorsAreRefusedWithoutBeingRead) {
  run(*environment, "n = vxNoise(5, 0.5) ffi = require('ffi')");
  // Plain tables, strings, nil, FFI arrays and pointers of other types, and a vec4 must all fail
  // the type check with the same message, not be read as if they were a vec3.
  for (const char* arg : {"{1, 2, 3}", "'1 2 3'", "nil", "ffi.new('double[2]', 1, 2)", "ffi.new('int8_t')",
                          "ffi.new('double*')", "vxm.vec4(0.3, 0.2, 0.1, 9)"}) {
    std::string message = errorOf(*environment, std::string("n:get(") + arg + ", 1)");
    EXPECT_TRUE(contains(message, "vec3 expected")) << arg << ": " << message;
  }
  // Calling the method through a plain function reference with a nil self must give the binding's
  // own error rather than touching memory.
  EXPECT_TRUE(contains(errorOf(*environment, "local g = n.get; g(nil, vec3(0, 0, 0), 1)"),
                       "calling function on nil object"));
}

// Two hundred objects are dropped and two collections run their finalizers. Registering the class
// a second time must still leave a constructor that works.
TEST_F(NoiseClassTest, ObjectsAreCollectedAndTheClassCanBeReopened) {
  run(*environment, "for i = 1, 200 do local n = vxNoise(i, 0.5); n:get(vec3(i, 0.5, 0.5), 1) end "
                    "collectgarbage() collectgarbage()");
  registerNoiseClass(*environment);
  EXPECT_EQ(eval(*environment, "type(vxNoise(1, 0.5):get(vec3(0.5, 0.5, 0.5), 1))"), "number");
}

// ---- Material table ----

TEST(MaterialTableFromEnvironment, ReadsTheScriptsMaterials) {
  terrain_test::LogCapture log;
  auto environment = makeEnvironment();
  // The table is built from the environment's "common/material" module. The scripts are expected
  // to provide more than five entries, water among them.
  MaterialTable table(*environment);
  ASSERT_GT(table.size(), 5u);
  const uint32_t water = table.materialIndexForName("water");
  ASSERT_NE(water, MaterialTable::kNoMaterial);
  const VXMaterial* material = table.materialWithIndex(static_cast<int32_t>(water));
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(material->index, static_cast<int32_t>(water));
  EXPECT_EQ(table.materialIndexForName("no such material"), MaterialTable::kNoMaterial);
  // A missed name logs an error as well as returning kNoMaterial.
  EXPECT_TRUE(log.contains("ERROR:No material named:no such material"));
}

// Replacing package.loaded makes the table read this stub instead of the script module. The second
// entry's colour is a plain table, so the build must throw a LuaException that names "color".
TEST(MaterialTableFromEnvironment, AnUnreadableEntryThrowsAndTheStateCarriesOn) {
  terrain_test::LogCapture log;
  auto environment = makeEnvironment();
  // The module as the scripts could provide it, with an entry whose colour is not a vector.
  run(*environment,
      "package.loaded['common/material'] = { materials = function(self) return {"
      " { key = 'a', color = vxrequire('common/vxm').vec3(1, 0.5, 0), roughness = 1, metal = 1 },"
      " { key = 'b', color = { 1, 1, 1 }, roughness = 1, metal = 0 } } end }");
  try {
    MaterialTable table(*environment);
    ADD_FAILURE() << "no exception";
  } catch (const LuaException& e) {
    EXPECT_TRUE(contains(e.what(), "color")) << e.what();
  }
  // The same state still evaluates after the exception, so the failed read did not leave it
  // unusable.
  EXPECT_EQ(eval(*environment, "1 + 1"), "2");
}

TEST(MaterialTableFromEnvironment, PacksTheScriptsColours) {
  terrain_test::LogCapture log;
  auto environment = makeEnvironment();
  run(*environment,
      "local vec3 = vxrequire('common/vxm').vec3 "
      "package.loaded['common/material'] = { materials = function(self) return {"
      " { key = 'a', color = vec3(1, 0.5, 0), roughness = 1, metal = 1 } } end }");
  MaterialTable table(*environment);
  ASSERT_EQ(table.size(), 1u);
  // The one entry is looked up with index 1. The colour packs with red in the lowest byte: 1 gives
  // FF, 0.5 gives 7F (127.5 cut down), 0 gives 00, and FF in the top byte.
  EXPECT_EQ(table.materialWithIndex(1)->packedColor, 0xFF007FFFu);
}

// ---- Type constants ----

// What every thread's set-up gives its scripts, checked in environments built on three threads
// after the set-up was registered (as the application does at start-up), with nothing registered
// by the test itself.
TEST(TerrainLuaEnvironmentSetups, EveryThreadsStateHasTheTypeConstantsNoiseAndVertexBindings) {
  // Registered once, before any environment is made. Each environment built afterwards, on any
  // thread, must receive the constants, vxNoise and the vertex bindings without further calls.
  registerTerrainLuaEnvironmentSetups();
  const std::pair<const char*, int> expected[] = {
      {"PHYSICS_TYPE_NONE", 0},       {"PHYSICS_TYPE_STATIC_BOX", 3},
      {"PHYSICS_TYPE_STATIC_MODEL_COLLIDERS", 6},
      {"MeshTypeUndefined", 0},       {"MeshTypeTerrain", 1},
      {"MeshTypeGameObject", 2},      {"RENDER_TYPE_NONE", 0},
      {"RENDER_TYPE_STATIC", 1},      {"RENDER_TYPE_STATIC_TRANSPARENT_BUILD", 3},
      {"RENDER_TYPE_DYNAMIC", 2},
  };
  const double noiseValue = Noise3DFast(5, 0.5).get(glm::dvec3(0.25, 0.5, 0.75), 2);
  // Each call builds its own environment and log capture, so the three runs share only the
  // registration and the expected values.
  auto check = [&](const char* name) {
    terrain_test::LogCapture log;
    auto environment = makeEnvironment(name);
    for (const auto& [global, value] : expected) {
      EXPECT_EQ(eval(*environment, global), std::to_string(value)) << name << " " << global;
    }
    EXPECT_EQ(eval(*environment, "type(PHYSICS_TYPE_STATIC_BOX)"), "number");
    EXPECT_EQ(number(*environment, "vxNoise(5, 0.5):get(vxrequire('common/vxm').vec3(0.25, 0.5, 0.75), 2)"),
              noiseValue)
        << name;
    TerrainFaceVert vert;
    vert.uniqueID = 0x2a;
    vert.altitude = 0.25;
    vert.extraData[1] = 7.5;
    // The script sees this stack vertex through a pointer, so the vertex must outlive every eval
    // below.
    vxbind::setGlobal(environment->state(), "vert", &vert);
    EXPECT_EQ(eval(*environment, "vert.uniqueID"), "2a") << name;
    EXPECT_EQ(eval(*environment, "vert.altitude"), "0.25") << name;
    EXPECT_EQ(eval(*environment, "vert:getExtraData(1)"), "7.5") << name;
    // The write must be refused, and the C++ field must keep 0.25.
    EXPECT_TRUE(contains(errorOf(*environment, "vert.altitude = 1"), "no writable variable")) << name;
    EXPECT_EQ(vert.altitude, 0.25);
  };
  check("MainThread");
  // The two threads run at the same time as each other and are joined before the test goes on.
  std::thread logic(check, "Logic");
  std::thread server(check, "Server");
  logic.join();
  server.join();

  // Registering the constants again overwrites what a script put there.
  auto environment = makeEnvironment();
  run(*environment, "RENDER_TYPE_DYNAMIC = 'old'");
  // Registering the globals again must replace the string a script stored with the constant's
  // value.
  registerEngineEnumGlobals(*environment);
  EXPECT_EQ(eval(*environment, "RENDER_TYPE_DYNAMIC"), "2");
}

// ---- TerrainFaceVert ----

class FaceVertClassTest : public ::testing::Test {
 protected:
  // The same vertex is bound into two states with different member sets and different writability,
  // so each test can check what one registration exposes and the other leaves out.
  void SetUp() override {
    // The globe preview's members (writable) in one state, the terrain's (read-only) in another.
    globe = makeEnvironment("GlobeThread");
    auto c = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(globe->state()));
    registerTerrainFaceVertUniqueID(c, true);
    registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(c, "pos", true);
    registerTerrainFaceVertVectorProperty<&TerrainFaceVert::normalizedVert>(c, "normalizedVert", true);
    registerTerrainFaceVertAltitude(c, true);
    registerTerrainFaceVertIntProperty<&TerrainFaceVert::baseType>(c, "baseType", true);
    // The material accessor takes no writable flag, yet the globe test below both reads and
    // assigns it.
    registerTerrainFaceVertMaterial(c);
    registerTerrainFaceVertGetExtraData(c).endClass();

    server = makeEnvironment("Server");
    auto s = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(server->state()));
    registerTerrainFaceVertUniqueID(s, false);
    registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(s, "pos", false);
    registerTerrainFaceVertVectorProperty<&TerrainFaceVert::basePos>(s, "basePos", false);
    registerTerrainFaceVertAltitude(s, false);
    registerTerrainFaceVertIntProperty<&TerrainFaceVert::fillObjectType>(s, "fillObjectType", false);
    registerTerrainFaceVertGetExtraData(s);

    vert.uniqueID = 0x2a;
    vert.pos = glm::dvec3(1.5, -2.25, 3.0);
    vert.basePos = glm::dvec3(0.5, 0.25, 0.125);
    vert.altitude = 0.001;
    vert.baseType = 7;
    vert.fillObjectType = -1;
    // The packed colour from the material table test, stored as the vertex's signed field.
    vert.materialInfoA = static_cast<int32_t>(0xFF007FFFu);
    vert.extraData[3] = 4.5;
    // Both states see the one vertex as v, so a write in either is visible in vert.
    for (auto* e : {globe.get(), server.get()}) {
      vxbind::setGlobal(e->state(), "v", &vert);
      run(*e, "vxm = vxrequire('common/vxm')");
    }
  }
  terrain_test::LogCapture log;
  std::unique_ptr<VXLuaEnvironment> globe, server;
  TerrainFaceVert vert;
};

TEST_F(FaceVertClassTest, ReadsTheVertexFields) {
  for (auto* e : {globe.get(), server.get()}) {
    // The unique id is read as a lowercase hex string: 0x2a gives "2a".
    EXPECT_EQ(eval(*e, "v.uniqueID"), "2a");
    EXPECT_EQ(eval(*e, "v.pos"), eval(*e, "vxm.vec3(1.5, -2.25, 3.0)"));
    EXPECT_EQ(eval(*e, "v.pos == vxm.vec3(1.5, -2.25, 3.0)"), "true");
    EXPECT_EQ(eval(*e, "v.altitude"), "0.001");
    EXPECT_EQ(eval(*e, "v:getExtraData(3)"), "4.5");
    EXPECT_EQ(eval(*e, "v:getExtraData(0)"), "0");
  }
  EXPECT_EQ(eval(*server, "v.basePos == vxm.vec3(0.5, 0.25, 0.125)"), "true");
  // The field holds -1, but the script reads 4294967295, so the int property is read as an
  // unsigned 32-bit value.
  EXPECT_EQ(eval(*server, "v.fillObjectType"), "4294967295");
  EXPECT_EQ(eval(*globe, "v.baseType"), "7");
  // The material reads as a u8vec4 with x taken from the lowest byte, so FF007FFF gives 255 127 0
  // 255.
  EXPECT_EQ(eval(*globe, "string.format('%d %d %d %d', v.material.x, v.material.y, v.material.z, v.material.w)"),
            "255 127 0 255");
  // Members the registration left out are not there.
  EXPECT_EQ(eval(*server, "v.material"), "nil");
  EXPECT_EQ(eval(*globe, "v.basePos"), "nil");
}

TEST_F(FaceVertClassTest, AVectorReadIsAFreshCopy) {
  // A read vector is a copy, so changing p.x must leave vert.pos at 1.5.
  run(*globe, "local p = v.pos p.x = 99");
  EXPECT_EQ(vert.pos.x, 1.5);
}

TEST_F(FaceVertClassTest, ReadOnlyMembersRefuseWrites) {
  for (const char* statement : {"v.pos = vxm.vec3(0, 0, 0)", "v.uniqueID = 'ff'", "v.altitude = 2",
                                "v.fillObjectType = 3"}) {
    EXPECT_TRUE(contains(errorOf(*server, statement), "no writable variable")) << statement;
  }
  EXPECT_EQ(vert.pos, glm::dvec3(1.5, -2.25, 3.0));
  EXPECT_EQ(vert.uniqueID, 0x2au);
  EXPECT_EQ(vert.altitude, 0.001);
  EXPECT_EQ(vert.fillObjectType, -1);
}

TEST_F(FaceVertClassTest, WritableMembersStoreScriptValues) {
  // uniqueID is parsed from hex ('1f' stores 0x1f). A baseType of 4294967295 stores all bits set.
  // u8vec4(1, 2, 3, 4) packs x lowest, giving 0x04030201.
  run(*globe, "v.pos = vxm.vec3(7, 8, 9) v.normalizedVert = vxm.vec3(0, 1, 0) v.uniqueID = '1f' "
              "v.altitude = -0.5 v.baseType = 4294967295 v.material = u8vec4(1, 2, 3, 4)");
  EXPECT_EQ(vert.pos, glm::dvec3(7, 8, 9));
  EXPECT_EQ(vert.normalizedVert, glm::dvec3(0, 1, 0));
  EXPECT_EQ(vert.uniqueID, 0x1fu);
  EXPECT_EQ(vert.altitude, -0.5);
  EXPECT_EQ(static_cast<uint32_t>(vert.baseType), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(vert.materialInfoA), 0x04030201u);
  // A material read from one vertex can be assigned to another.
  run(*globe, "local m = v.material m.w = 200 v.material = m");
  EXPECT_EQ(static_cast<uint32_t>(vert.materialInfoA), 0xC8030201u);
}

TEST_F(FaceVertClassTest, BadScriptValuesAreRefused) {
  // Kept so the checks after the failures can show that no refused write changed a field.
  const TerrainFaceVert before = vert;
  // Each statement is paired with text its error message should contain. The u8vec4 components
  // must lie between 0 and 255, and getExtraData accepts only indexes 0 to 3.
  const terrain_test::FailingStatement cases[] = {
      {"v.pos = {1, 2, 3}", "vec3 expected, got table"},
      {"v.pos = require('ffi').new('double[2]', 1, 2)", "vec3 expected"},
      {"v.pos = 5", "vec3 expected, got number"},
      {"v.material = nil", "attempting to perform get on nil userdata value"},
      {"v.material = vxm.vec4(1, 2, 3, 4)", "u8vec4 expected"},
      {"v.material = u8vec4(1, 2, 3, 256)", "0 to 255"},
      {"v.material = u8vec4(-1, 2, 3, 4)", "0 to 255"},
      {"v.altitude = 'high'", "number expected"},
      {"v:getExtraData(4)", "extra data index must be 0 to 3"},
      {"v:getExtraData(-1)", "extra data index must be 0 to 3"},
      {"local f = v.getExtraData f(nil, 0)", "calling function on nil object"},
  };
  // Every statement runs against the writable globe state, so a refusal comes from the value
  // check, not from a read-only member.
  terrain_test::expectFailures(globe->state(), cases);
  EXPECT_EQ(vert.pos, before.pos);
  EXPECT_EQ(vert.materialInfoA, before.materialInfoA);
  EXPECT_EQ(vert.altitude, before.altitude);
}

}  // namespace
