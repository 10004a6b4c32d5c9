// Identifiers, vectors and matrices crossing between the engine and Lua.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ScriptingTestSupport.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

using namespace scripting_test;

namespace {

// Text is read as hexadecimal up to its first non-digit: "12zz" gives 0x12 = 18, leading spaces
// and a 0x prefix are allowed, and a longer run counts only its first sixteen digits. A plain
// state is enough because no environment is involved.
TEST(UniqueIDTest, TextIsReadFromItsFirstSixteenHexadecimalCharacters) {
  lua_State* L = luaL_newstate();
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"00ff", 255},
      {"12zz", 18},
      {"FF", 255},
      {"0x1f", 31},
      {"  7", 7},
      {"ffffffffffffffff", 0xffffffffffffffffull},
      {"123456789abcdef012345", 0x123456789abcdef0ull},  // 20+ digits: the first 16
      {"0", 0},
  };
  for (const Case& c : cases) {
    lua_pushstring(L, c.text);
    EXPECT_EQ(luaToUniqueID(L, -1), c.expected) << c.text;
    lua_pop(L, 1);
  }
  // 10 becomes the text "10", which read as hexadecimal is 0x10 = 16.
  lua_pushnumber(L, 10);  // a number reads as its decimal text
  EXPECT_EQ(luaToUniqueID(L, -1), 16u);
  lua_pop(L, 1);
  // Text with no leading hexadecimal digit throws std::invalid_argument; a table, which has no
  // text at all, throws the binding's argument error instead.
  for (const char* bad : {"zz", "", "g1"}) {
    lua_pushstring(L, bad);
    EXPECT_THROW(luaToUniqueID(L, -1), std::invalid_argument) << bad;
    lua_pop(L, 1);
  }
  lua_newtable(L);
  EXPECT_THROW(luaToUniqueID(L, -1), vxbind::LuaArgError);
  lua_close(L);
}

TEST(UniqueIDTest, IdentifiersAreWrittenWithoutLeadingZeros) {
  EXPECT_EQ(uniqueIDToString(0), "0");
  EXPECT_EQ(uniqueIDToString(0x2a), "2a");
  EXPECT_EQ(uniqueIDToString(0xffffffffffffffffull), "ffffffffffffffff");
  lua_State* L = luaL_newstate();
  LuaRef table = LuaRef::newTable(L);
  // Both setters store the identifier as its hexadecimal string, so 0xabc becomes "abc" and 0x10
  // becomes "10".
  luaTableSetUniqueID(table["id"], 0xabcull);
  EXPECT_EQ(LuaRef(table["id"]).cast<std::string>(), "abc");
  LuaRef ref(L, 5);
  assignIDString(ref, 0x10);
  EXPECT_EQ(ref.cast<std::string>(), "10");
  // Both references are reset to nil before lua_close, so neither outlives the state.
  table = LuaRef(L);
  ref = LuaRef(L);
  lua_close(L);
}

// Each test gets an environment and a module folder holding test/vectors, whose functions echo,
// double or describe the values they are given.
class VectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    modules = makeModuleFolder();
    writeModule(modules, "test/vectors",
                "local m = {}\n"
                "function m:echo(...) return ... end\n"
                "function m:scaled(v) return v * 2 end\n"
                "function m:describe(v, mat) return string.format('%.17g %.17g %.17g | %.17g',"
                " v.x, v.y, v.z, mat:get(2, 1)) end\n"
                "return m\n");
    addSearchFolder(*environment, modules);
  }
  std::unique_ptr<VXLuaEnvironment> environment;
  std::string modules;
};

bool sameBits(const double* a, const double* b, int n) {
  return std::memcmp(a, b, sizeof(double) * static_cast<size_t>(n)) == 0;
}

// The values are chosen to catch lossy conversions: negative zero, the largest magnitudes, the
// smallest denormal and infinity. Comparing raw bytes tells -0 from 0, which == would not.
TEST_F(VectorTest, VectorsAndMatricesPassIntoLuaAndBackBitForBit) {
  VXLuaModule* m = environment->getModule("test/vectors");
  const double tiny = std::numeric_limits<double>::denorm_min();
  glm::dvec3 v(-0.0, 1e308, tiny);
  glm::dmat3 mat(1.0 / 3.0, -2.5, 3e-300, 4, 5, 6, 7, 8.125, -9);
  glm::dvec3 v3 = luaRefToVec3(m->callFunction("echo", v));
  EXPECT_TRUE(sameBits(&v3[0], &v[0], 3));
  glm::dmat3 mat2 = luaRefToMat3(m->callFunction("echo", mat));
  EXPECT_TRUE(sameBits(&mat2[0][0], &mat[0][0], 9));
  glm::dvec2 v2(0.1, -0.2);
  glm::dvec2 back2 = luaRefToVec2(m->callFunction("echo", v2));
  EXPECT_TRUE(sameBits(&back2[0], &v2[0], 2));
  glm::dvec4 v4(1, 2, 3, std::numeric_limits<double>::infinity());
  glm::dvec4 back4 = luaRefToVec4(m->callFunction("echo", v4));
  EXPECT_TRUE(sameBits(&back4[0], &v4[0], 4));
  // The matrix is column after column: column 2, row 1 is the eighth double.
  EXPECT_EQ(m->callFunction("describe", glm::dvec3(1, 2, 3), mat).cast<std::string>(),
            "1 2 3 | 8.125");
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

TEST_F(VectorTest, ScriptValuesAreCopiesOfTheEngineNumbers) {
  VXLuaModule* m = environment->getModule("test/vectors");
  glm::dvec3 engine(1, 2, 3);
  LuaRef value = m->callFunction("echo", engine);
  engine.x = 100;  // the script's value does not follow the engine's memory
  EXPECT_EQ(luaRefToVec3(value), glm::dvec3(1, 2, 3));
  // Doubling the changed engine vector gives (200, 4, 6), so the script gets the numbers as they
  // are at the time of the call.
  EXPECT_EQ(luaRefToVec3(m->callFunction("scaled", engine)), glm::dvec3(200, 4, 6));
}

TEST_F(VectorTest, ScriptsWriteIntoTheSharedSerialiserBuffer) {
  unsigned char* buffer = environment->serializerBuffer();
  std::memset(buffer, 0xEE, 16);
  // Serialising true writes a single tag byte, so only buffer[0] changes and the 0xEE after it
  // stays.
  int written = environment->serializeFunction()->call(true).cast<int>();
  EXPECT_EQ(written, 1);
  EXPECT_EQ(buffer[0], 0x02);  // written by the script straight into engine memory
  EXPECT_EQ(buffer[1], 0xEE);
}

TEST_F(VectorTest, BoundFunctionsTakeAndReturnVectors) {
  lua_State* L = environment->state();
  // The two functions take vectors by value and a matrix by const reference and return vectors, so
  // the binding's conversions are tested in both directions.
  vxbind::getGlobalNamespace(L)
      .beginNamespace("vtest")
      .addFunction("cross", +[](glm::dvec3 a, glm::dvec3 b) {
        return glm::dvec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
      })
      .addFunction("column", +[](const glm::dmat3& m, int c) { return glm::dvec3(m[c]); })
      .endNamespace();
  // The cross product of the x and y axes is the z axis; column 1 of the matrix is its second
  // group of three numbers, (4, 5, 6).
  EXPECT_EQ(eval(*environment, "vtest.cross(vx.vxm or require('common/vxm').vec3(1,0,0),"
                               " require('common/vxm').vec3(0,1,0))"),
            "vec3(0, 0, 1)");
  EXPECT_EQ(eval(*environment, "vtest.column(require('common/vxm').mat3(1,2,3,4,5,6,7,8,9), 1)"),
            "vec3(4, 5, 6)");
  // Tables and numbers are not vectors; the state stays usable.
  EXPECT_NE(eval(*environment, "select(2, pcall(vtest.cross, {1,2,3}, 5))").find("vec3 expected, got table"),
            std::string::npos);
  // Works from a coroutine too.
  EXPECT_EQ(eval(*environment, "select(2, coroutine.resume(coroutine.create(function()"
                               " local v = require('common/vxm').vec3(0,0,1)"
                               " return vtest.cross(v, require('common/vxm').vec3(1,0,0)) end)))"),
            "vec3(0, 1, 0)");
}

TEST_F(VectorTest, TryReadCopiesOnlyVectorsOfTheKindOrArraysOfEnoughDoubles) {
  lua_State* L = environment->state();
  run(*environment, "ffi = require('ffi') vxm = require('common/vxm')");
  struct Case {
    const char* expression;
    int count;
    bool read;
  };
  const Case cases[] = {
      {"vxm.vec3(1, 2, 3)", 3, true},
      {"ffi.new('double[4]', 1, 2, 3, 4)", 3, true},  // an array gives its first doubles
      {"vxm.vec4(1, 2, 3, 4)", 3, false},             // a vector of another kind is not one
      {"vxm.vec2(1, 2)", 3, false},                   // too small: the copy would read behind it
      {"ffi.new('double *')", 1, false},  // a pointer does not hold the doubles
      {"{1, 2, 3}", 3, false},
      {"5", 1, false},
      {"nil", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    LuaRef value = evalRef(*environment, c.expression);
    // -7 marks untouched slots: on success exactly the first count doubles become 1, 2, 3, and on
    // failure all four stay -7.
    double out[4] = {-7, -7, -7, -7};
    value.push();
    EXPECT_EQ(luaTryReadDoubles(L, -1, out, c.count), c.read);
    lua_pop(L, 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i], c.read && i < c.count ? i + 1.0 : -7.0) << i;
    }
  }
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(VectorTest, TableSettersUseTheScriptValues) {
  lua_State* L = environment->state();
  LuaRef table = LuaRef::newTable(L);
  luaTableSetDVec3(table["pos"], glm::dvec3(1, 2, 3));
  luaTableSetDMat3(table["rot"], glm::dmat3(2.0));
  EXPECT_EQ(luaRefToVec3(table["pos"]), glm::dvec3(1, 2, 3));
  EXPECT_EQ(luaRefToMat3(table["rot"]), glm::dmat3(2.0));
  // 5 is a plain number, not a vector, so the conversion throws the binding's argument error.
  EXPECT_THROW(luaRefToVec2(LuaRef(L, 5)), vxbind::LuaArgError);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(VectorPushTest, StateWithoutEnvironmentThrowsAndLeavesTheStack) {
  lua_State* L = luaL_newstate();
  double values[3] = {1, 2, 3};
  lua_pushinteger(L, 1);
  // A bare state has no environment, so the push throws std::out_of_range, and the integer pushed
  // before must still be the only item on the stack.
  EXPECT_THROW(luaPushDVec3(L, values), std::out_of_range);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_close(L);
}

}  // namespace

namespace {

// A vector argument is the vector module's value of that kind or an array of enough doubles;
// anything else raises the argument error without being read.
TEST_F(VectorTest, OnlyVectorsOfTheKindOrDoubleArraysAreTaken) {
  lua_State* L = environment->state();
  // Each function reduces its argument to one number, so an accepted value shows as a sum or trace
  // and a refused one as the error text.
  vxbind::getGlobalNamespace(L)
      .beginNamespace("vtest2")
      .addFunction("sum2", +[](glm::dvec2 v) { return v.x + v.y; })
      .addFunction("sum3", +[](glm::dvec3 v) { return v.x + v.y + v.z; })
      .addFunction("trace", +[](const glm::dmat3& m) { return m[0][0] + m[1][1] + m[2][2]; })
      .endNamespace();
  run(*environment, "ffi = require('ffi') vxm = require('common/vxm')");
  struct Case {
    const char* call;
    const char* expected;  // the result, or a part of the error
  };
  const Case cases[] = {
      {"vtest2.sum2, vxm.vec2(1, 2)", "3"},
      {"vtest2.sum2, ffi.new('const vxm_vec2', 1, 2)", "3"},
      {"vtest2.sum2, ffi.new('double[2]', 1, 2)", "3"},
      {"vtest2.sum2, ffi.new('double[?]', 3, {1, 2, 40})", "3"},  // the first two
      {"vtest2.sum3, vxm.vec3(1, 2, 3)", "6"},
      {"vtest2.trace, vxm.mat3(1, 0, 0, 0, 2, 0, 0, 0, 3)", "6"},
      // Another element type, however many bytes it holds.
      {"vtest2.sum2, ffi.new('int[4]', 1, 2, 3, 4)", "vec2 expected, got cdata"},
      {"vtest2.sum2, ffi.new('float[4]', 1, 2, 3, 4)", "vec2 expected, got cdata"},
      {"vtest2.sum3, ffi.new('int', 1)", "vec3 expected, got cdata"},
      // A vector of another kind, larger or smaller, or a look-alike of another type.
      {"vtest2.sum2, vxm.vec4(1, 2, 3, 4)", "vec2 expected, got cdata"},
      {"vtest2.sum2, vxm.vec3(1, 2, 3)", "vec2 expected, got cdata"},
      {"vtest2.sum3, vxm.vec2(1, 2)", "vec3 expected, got cdata"},
      {"vtest2.sum3, vxm.vec4(1, 2, 3, 4)", "vec3 expected, got cdata"},
      {"vtest2.trace, ffi.new('vxm_vec3[3]')", "mat3 expected, got cdata"},
      {"vtest2.sum2, ffi.new('struct { double x, y; }', 1, 2)", "vec2 expected, got cdata"},
      // Fewer doubles.
      {"vtest2.sum2, ffi.new('double[1]', 1)", "vec2 expected, got cdata"},
      {"vtest2.sum3, ffi.new('double[?]', 2)", "vec3 expected, got cdata"},
      // Memory that is not the doubles: a pointer, a reference, a type object.
      {"vtest2.sum3, ffi.new('double[3]') + 0", "vec3 expected, got cdata"},
      {"vtest2.sum2, ffi.new('vxm_vec2[1]') + 0", "vec2 expected, got cdata"},
      {"vtest2.sum2, ffi.new('vxm_vec2[1]', {{1, 2}})[0]", "vec2 expected, got cdata"},
      {"vtest2.sum2, vxm.types.vec2", "vec2 expected, got cdata"},
      {"vtest2.sum2, ffi.typeof('double[2]')", "vec2 expected, got cdata"},
      {"vtest2.sum2, {1, 2}", "vec2 expected, got table"},
  };
  for (const Case& c : cases) {
    // select(2, pcall(f, arg)) yields the function's result on success or the error message on
    // failure, both turned into text by eval.
    const std::string result = eval(*environment, std::string("select(2, pcall(") + c.call + "))");
    // Expectations that name an error are matched as a part of the message; the others must equal
    // the result exactly.
    if (std::strstr(c.expected, " expected, got ")) {
      EXPECT_NE(result.find(c.expected), std::string::npos) << c.call << ": " << result;
    } else {
      EXPECT_EQ(result, c.expected) << c.call;
    }
  }
  EXPECT_EQ(eval(*environment, "vtest2.sum2(vxm.vec2(0.5, 0.25))"), "0.75");  // the state goes on
}

}  // namespace
