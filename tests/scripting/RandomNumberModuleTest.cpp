// The "RandomNumberGenerator" Lua class and the "common/randomNumberGenerator" bridge.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "ScriptingTestSupport.h"
#include "scripting/RandomNumberModule.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

using namespace scripting_test;

namespace {

// Used both as the registered generator's seed and as the seed of the C++ reference, so the Lua
// results can be compared exactly with direct calls.
constexpr uint32_t kSeed = 2380314971u;

// Each test gets a fresh Lua environment whose global `gen` is the fixture's generator and whose
// `rng` and `vxm` hold the bridge and vector modules; members are destroyed in reverse order, so
// the environment goes before the generator it points to and before `log`.
class RandomNumberModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built anew for every test, so nothing a previous test's Lua code left behind carries over.
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    registerRandomNumberModule(generator, *environment, kSeed);
    // The environment holds only this pointer, so `generator` must outlive `environment`, which
    // the member order ensures.
    vxbind::setGlobal(environment->state(), "gen", &generator);
    run(*environment, "rng = vxrequire('common/randomNumberGenerator')\n"
                      "vxm = vxrequire('common/vxm')");
  }
  // The error text of a Lua statement that must fail ("" when it succeeded).
  std::string errorOf(const std::string& statement) {
    // pcall yields the status and then the error message; select(2, ...) drops the status.
    return eval(*environment, "select(2, pcall(function() " + statement + " end))");
  }
  double number(const std::string& expression) {
    // Seventeen significant digits are enough for a double to read back unchanged, so results can
    // be compared with EXPECT_EQ.
    return std::stod(eval(*environment, "string.format('%.17g', " + expression + ")"));
  }

  LogCapture log;
  RandomNumberGenerator generator;
  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(RandomNumberModuleTest, RegistrationSeedsTheObjectAndSetsTheBridge) {
  EXPECT_EQ(generator.getSeed(), kSeed);
  EXPECT_EQ(eval(*environment, "type(RandomNumberGenerator)"), "table");
  // Through the module and on the object itself, the same values as in C++.
  RandomNumberGenerator reference(kSeed);
  // The same identifier that the Lua cases pass as the hex text '0123456789abcdef'.
  const uint64_t id = 0x0123456789abcdefull;
  struct Case {
    std::string lua;
    double expected;
  } cases[] = {
      {"%s:valueForPosition(vxm.vec3(0.25, -0.5, 0.75), 3)", reference.valueForPosition(0.25, -0.5, 0.75, 3)},
      {"%s:valueForPosition(vxm.vec3(0, 0, 0), 0)", reference.valueForPosition(0, 0, 0, 0)},
      {"%s:valueForUniqueID('0123456789abcdef', 7)", reference.valueForUniqueID(id, 7)},
      {"%s:valueForSeed(11)", reference.valueForSeed(11)},
      {"%s:integerForUniqueID('0123456789abcdef', 7, 1000)", double(*reference.integerForUniqueID(id, 7, 1000))},
      {"%s:integerForSeed(11, 37)", double(*reference.integerForSeed(11, 37))},
      {"%s:integerForSeed(11, 4294967295)", double(*reference.integerForSeed(11, 4294967295u))},
  };
  // Each case runs twice, with %s replaced by the receiver: the fourth case becomes
  // rng:valueForSeed(11), then gen:valueForSeed(11).
  for (const auto& c : cases) {
    for (const char* receiver : {"rng", "gen"}) {
      std::string expression = c.lua;
      expression.replace(expression.find("%s"), 2, receiver);
      // Integer results fit below 2^32, so as doubles they are exact and compare equal.
      EXPECT_EQ(number(expression), c.expected) << expression;
    }
  }
}

TEST_F(RandomNumberModuleTest, SeedArgumentsAreTakenModulo2To32) {
  // Worked cases: 4294967296 + 5 wraps to 5, -1 wraps to 4294967295, and 7.9 is cut to 7.
  EXPECT_EQ(number("gen:valueForSeed(4294967296 + 5)"), number("gen:valueForSeed(5)"));
  EXPECT_EQ(number("gen:valueForSeed(-1)"), number("gen:valueForSeed(4294967295)"));
  EXPECT_EQ(number("gen:valueForSeed(7.9)"), number("gen:valueForSeed(7)"));
  // An identifier is read by its first 16 hexadecimal digits.
  EXPECT_EQ(number("gen:valueForUniqueID('0123456789abcdefff', 1)"),
            number("gen:valueForUniqueID('0123456789abcdef', 1)"));
}

TEST_F(RandomNumberModuleTest, CountsOfOneGiveZeroAndCountsOfZeroAreRefused) {
  for (int k = 0; k < 20; ++k) {
    // With a count of 1, the only integer in [0, 1) is 0, whatever the seed or the identifier.
    EXPECT_EQ(eval(*environment, "gen:integerForSeed(" + std::to_string(k) + ", 1)"), "0");
    EXPECT_EQ(eval(*environment, "rng:integerForUniqueID('abc" + std::to_string(k) + "', 2, 1)"), "0");
  }
  // A count of 4294967296 wraps modulo 2^32 to 0, so it is refused like a literal 0, both on the
  // object and through the bridge.
  for (const char* statement : {"gen:integerForSeed(1, 0)", "gen:integerForUniqueID('ab', 1, 0)",
                                "gen:integerForSeed(1, 4294967296)", "rng:integerForSeed(1, 0)"}) {
    EXPECT_NE(errorOf(statement).find("count must be at least 1"), std::string::npos) << statement;
  }
  // The environment carries on after the error.
  EXPECT_EQ(eval(*environment, "gen:integerForSeed(1, 1)"), "0");
}

TEST_F(RandomNumberModuleTest, BadReceiversAndArgumentsRaiseLuaErrors) {
  // Calling the stored function directly passes nil as self.
  EXPECT_NE(errorOf("local f = gen.valueForSeed; f(nil, 1)").find("calling function on nil object"),
            std::string::npos);
  EXPECT_NE(errorOf("gen:valueForPosition({1, 2, 3}, 1)").find("vec3 expected, got table"),
            std::string::npos);
  EXPECT_NE(errorOf("gen:valueForPosition('1,2,3', 1)").find("vec3 expected, got string"),
            std::string::npos);
  // An FFI array of two doubles is refused as well, not just plain tables and strings.
  EXPECT_NE(errorOf("gen:valueForPosition(require('ffi').new('double[2]', 1, 2), 1)")
                .find("vec3 expected"),
            std::string::npos);
  EXPECT_NE(errorOf("gen:valueForSeed('x')").find("number expected"), std::string::npos);
  EXPECT_NE(errorOf("gen:valueForUniqueID('zz', 1)").find("identifier"), std::string::npos);
}

TEST_F(RandomNumberModuleTest, RandomHashStringsAreFreshHexIdentifiers) {
  std::string a = eval(*environment, "gen:randomHashString()");
  std::string b = eval(*environment, "rng:randomHashString()");
  // Forty lowercase hex digits; the two calls, one through each receiver, must differ, so the text
  // does not come only from the fixed seed.
  ASSERT_EQ(a.size(), 40u);
  for (char c : a) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, b);
}

// Each thread builds its own environment and generator from the same seed text, so equal strings
// show the results depend on neither the thread nor the environment.
TEST(RandomNumberModule, TwoEnvironmentsOnTwoThreadsAgree) {
  const std::string expressions =
      "string.format('%.17g %.17g %d %d', rng:valueForPosition(vxm.vec3(0.1, 0.2, -0.3), 4), "
      "rng:valueForSeed(9), rng:integerForUniqueID('fedcba9876543210', 2, 1000), "
      "rng:integerForSeed(3, 100000))";
  auto compute = [&](std::string& out) {
    LogCapture log;
    VXLuaEnvironment environment(scriptsFolder(), "Server");
    auto generator = registerRandomNumberModule(environment, RandomNumberGenerator::seedFromText("world seed"));
    run(environment, "rng = vxrequire('common/randomNumberGenerator') vxm = vxrequire('common/vxm')");
    out = eval(environment, expressions);
  };
  std::string server, logic;
  std::thread a(compute, std::ref(server));
  std::thread b(compute, std::ref(logic));
  a.join();
  b.join();
  EXPECT_FALSE(server.empty());
  EXPECT_EQ(server, logic);
}

// No generator is registered here, so the bridge must raise a Lua error rather than call into
// nothing.
TEST(RandomNumberModule, BridgeWithoutGeneratorIsAClearError) {
  LogCapture log;
  VXLuaEnvironment environment(scriptsFolder(), "Test");
  std::string message = eval(environment,
                             "select(2, pcall(function() return "
                             "vxrequire('common/randomNumberGenerator'):valueForSeed(1) end))");
  EXPECT_NE(message.find("the engine has not set the generator"), std::string::npos) << message;
}

}  // namespace
