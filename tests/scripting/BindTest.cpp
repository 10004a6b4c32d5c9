// The binding layer on a plain Lua state: registration, conversions and the errors scripts see.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "scripting/bind/Bind.h"

namespace {

struct Counter {
  int value = 0;
  double scale = 1.5;
  int readOnlyValue = 7;
  std::string label = "counter";

  int add(int amount) { return value += amount; }
  int get() const { return value; }
  void fail() { throw std::runtime_error("counter failed"); }
  std::string describe(const std::string& prefix) const { return prefix + label; }
  Counter* self() { return this; }
  Counter* none() { return nullptr; }
  int getDoubled() const { return value * 2; }
  void setDoubled(int v) { value = v / 2; }
  int raw(lua_State* L) {
    lua_pushinteger(L, lua_gettop(L));
    return 1;
  }
  static int twice(int v) { return v * 2; }
};

struct Shape {
  virtual ~Shape() = default;
  int sides = 0;
  int getSides() const { return sides; }
};

struct Padding {
  char pad[24] = {};
};

// Base class not first: the pointer moves when converted.
struct Square : Padding, Shape {
  Square() { sides = 4; }
  double side = 2.0;
  double area() const { return side * side; }
};

struct Token {
  static int alive;
  int id;
  explicit Token(int i = 0) : id(i) { ++alive; }
  Token(const Token& o) : id(o.id) { ++alive; }
  ~Token() { --alive; }
  int getID() const { return id; }
};
int Token::alive = 0;

int takesCounter(Counter& c, int extra) { return c.value + extra; }
int counterOrMinusOne(Counter* c) { return c ? c->value : -1; }
int freeNumber(int a, double b) { return a + static_cast<int>(b); }
uint64_t echoID(uint64_t id) { return id; }
Token makeToken(int id) { return Token(id); }
int tokenID(const Token& t) { return t.id; }

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    vxbind::getGlobalNamespace(L)
        .beginClass<Counter>("Counter")
        .addFunction("add", &Counter::add)
        .addFunction("get", &Counter::get)
        .addFunction("fail", &Counter::fail)
        .addFunction("describe", &Counter::describe)
        .addFunction("self", &Counter::self)
        .addFunction("none", &Counter::none)
        .addFunction("raw", &Counter::raw)
        .addFunction("plus", &takesCounter)
        .addProperty("value", &Counter::value)
        .addProperty("scale", &Counter::scale)
        .addProperty("readOnlyValue", &Counter::readOnlyValue, false)
        .addProperty("label", &Counter::label)
        .addProperty("doubled", &Counter::getDoubled, &Counter::setDoubled)
        .addProperty("doubledReadOnly", &Counter::getDoubled)
        .addStaticFunction("twice", &Counter::twice)
        .endClass()
        .beginClass<Shape>("Shape")
        .addFunction("getSides", &Shape::getSides)
        .addProperty("sides", &Shape::sides, false)
        .endClass()
        .deriveClass<Square, Shape>("Square")
        .addFunction("area", &Square::area)
        .addProperty("side", &Square::side)
        .endClass()
        .beginClass<Token>("Token")
        .addConstructor<int>()
        .addFunction("getID", &Token::getID)
        .endClass()
        .beginNamespace("util")
        .addFunction("counterOrMinusOne", &counterOrMinusOne)
        .addFunction("freeNumber", &freeNumber)
        .addFunction("echoID", &echoID)
        .addFunction("makeToken", &makeToken)
        .addFunction("tokenID", &tokenID)
        .addFunction("lambda", +[](int a) { return a + 100; })
        .endNamespace();
    vxbind::setGlobal(L, "counter", &counter);
    vxbind::setGlobal(L, "square", &square);
    vxbind::setGlobal(L, "shape", static_cast<Shape*>(&square));
  }
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(Token::alive, 0);
  }

  // Runs the chunk; returns "" on success or the error message.
  std::string runError(const std::string& code) {
    if (luaL_dostring(L, code.c_str()) == 0) {
      lua_settop(L, 0);
      return "";
    }
    std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(non-string error)";
    lua_settop(L, 0);
    return message;
  }
  double number(const std::string& expression) {
    std::string chunk = "return " + expression;
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
    double v = lua_tonumber(L, -1);
    lua_settop(L, 0);
    return v;
  }
  std::string text(const std::string& expression) {
    std::string chunk = "return tostring(" + expression + ")";
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
    std::string v = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_settop(L, 0);
    return v;
  }

  lua_State* L = nullptr;
  Counter counter;
  Square square;
};

TEST_F(BindTest, MethodsAndPropertiesReachTheObject) {
  EXPECT_EQ(number("counter:add(5)"), 5);
  EXPECT_EQ(number("counter:add(2)"), 7);
  EXPECT_EQ(counter.value, 7);
  EXPECT_EQ(number("counter.value"), 7);
  EXPECT_EQ(runError("counter.value = 40"), "");
  EXPECT_EQ(counter.value, 40);
  EXPECT_EQ(number("counter.doubled"), 80);
  EXPECT_EQ(runError("counter.doubled = 10"), "");
  EXPECT_EQ(counter.value, 5);
  EXPECT_EQ(text("counter:describe('my ')"), "my counter");
  EXPECT_EQ(runError("counter.label = 'renamed'"), "");
  EXPECT_EQ(counter.label, "renamed");
  EXPECT_EQ(number("counter.scale"), 1.5);
  EXPECT_EQ(number("counter:plus(3)"), 8);
  EXPECT_EQ(number("Counter.twice(21)"), 42);
  EXPECT_EQ(number("counter:raw(1, 2)"), 3);  // the raw method sees (self, 1, 2)
  EXPECT_EQ(text("counter.noSuchMember"), "nil");
}

TEST_F(BindTest, PointersAreNotOwnedAndNullIsNil) {
  EXPECT_EQ(text("counter:self() == counter"), "true");
  EXPECT_EQ(text("counter:none()"), "nil");
  EXPECT_EQ(number("util.counterOrMinusOne(nil)"), -1);
  EXPECT_EQ(number("util.counterOrMinusOne(counter)"), 0);
  // Collecting every userdata of the object leaves it alone.
  EXPECT_EQ(runError("counter = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(counter.value, 0);
}

TEST_F(BindTest, ErrorsRaisedToScriptsKeepTheStateUsable) {
  struct Case {
    const char* code;
    const char* expected;
  };
  const Case cases[] = {
      {"counter.add(nil, 1)", "calling function on nil object"},
      {"local c = nil; Counter.twice(c:add(1))", "attempt to index"},  // plain Lua error
      {"counter:add('ten')", "number expected, got string"},
      {"counter:add({})", "number expected, got table"},
      {"counter.add(square, 1)", "Counter expected, got Square"},
      {"counter.add(5, 1)", "Counter expected, got number"},
      {"counter.readOnlyValue = 1", "no writable variable 'readOnlyValue'"},
      {"counter.doubledReadOnly = 1", "no writable variable 'doubledReadOnly'"},
      {"counter.somethingNew = 1", "no writable variable 'somethingNew'"},
      {"square.sides = 5", "no writable variable 'sides'"},
      {"counter:describe(nil)", "string expected, got nil"},
      {"util.tokenID(nil)", "attempting to perform get on nil userdata value"},
      {"util.tokenID(counter)", "Token expected, got Counter"},
      {"counter:plus()", "number expected, got no value"},
      {"counter:fail()", "counter failed"},
      {"util.echoID('zz')", "invalid hexadecimal identifier"},
      {"util.echoID({})", "string expected, got table"},
      // A class's __index called by hand: a member already found (and cached) still checks the
      // receiver, whatever the order and number of arguments.
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index(square, 'value')",
       "Counter expected, got Square"},
      {"local index = getmetatable(counter).__index; index(counter, 'doubled'); index(7, 'doubled')",
       "Counter expected, got number"},
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index(nil, 'value', 1, 2)",
       "calling function on nil object"},
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index(7, 'value')",
       "Counter expected, got number"},
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index({}, 'value')",
       "Counter expected, got table"},
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index(Token(1), 'value')",
       "Counter expected, got Token"},
      {"local index = getmetatable(counter).__index; index(counter, 'value'); index(newproxy(), 'value')",
       "Counter expected, got userdata"},
      {"local index = getmetatable(counter).__index; index(counter, 'add'); index(square, 'add')(square, 1)",
       "Counter expected, got Square"},
  };
  for (const Case& c : cases) {
    std::string message = runError(c.code);
    EXPECT_NE(message.find(c.expected), std::string::npos)
        << c.code << " gave: " << message;
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(number("counter:add(1) - counter:add(0)"), 0) << "state unusable after " << c.code;
  }
  EXPECT_EQ(counter.readOnlyValue, 7);
  EXPECT_EQ(square.sides, 4);
}

TEST_F(BindTest, DerivedClassesReachBaseMembersThroughAdjustedPointers) {
  EXPECT_EQ(number("square:area()"), 4);
  EXPECT_EQ(number("square:getSides()"), 4);
  EXPECT_EQ(number("square.sides"), 4);
  EXPECT_EQ(runError("square.side = 3"), "");
  EXPECT_EQ(square.side, 3.0);
  EXPECT_EQ(number("shape:getSides()"), 4);
  // A base-class object is not a Square.
  EXPECT_NE(runError("square.area(shape)").find("Square expected, got Shape"), std::string::npos);
}

TEST_F(BindTest, ValuesAreOwnedByLuaAndDestroyedByTheCollector) {
  EXPECT_EQ(number("Token(12):getID()"), 12);
  EXPECT_EQ(number("util.tokenID(util.makeToken(5))"), 5);
  EXPECT_EQ(runError("keep = Token(3)"), "");
  EXPECT_EQ(runError("collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(Token::alive, 1);  // the one in `keep`
  EXPECT_EQ(runError("keep = nil; collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(Token::alive, 0);
  EXPECT_NE(runError("Token('x')").find("number expected, got string"), std::string::npos);
  EXPECT_EQ(Token::alive, 0);
}

TEST_F(BindTest, ReopeningAClassAddsMembersToTheSameTables) {
  vxbind::getGlobalNamespace(L)
      .beginClass<Counter>("Counter")
      .addFunction("reset", +[](Counter* c) { c->value = 0; })
      .endClass();
  counter.value = 9;
  EXPECT_EQ(runError("counter:reset()"), "");
  EXPECT_EQ(counter.value, 0);
  EXPECT_EQ(number("counter:add(2)"), 2);  // older members still there
}

// A member found once is remembered per class; adding or replacing members later, on the class or
// on a base, must still be seen, and a remembered getter still checks the object it is given.
TEST_F(BindTest, MembersFoundOnceFollowLaterRegistrations) {
  ASSERT_EQ(runError("for i = 1, 3 do local _ = square.sides, square:getSides(), counter.doubled, "
                     "counter.value, square.missing end"),
            "");
  counter.value = 8;
  EXPECT_EQ(number("counter.doubled"), 16) << "a getter function runs again on every read";
  EXPECT_EQ(number("counter.value"), 8) << "a data member is read again on every read";

  vxbind::getGlobalNamespace(L)
      .beginClass<Shape>("Shape")
      .addFunction("getSides", +[](Shape* s) { return s->sides * 10; })
      .addFunction("later", +[](Shape* s) { return s->sides + 1; })
      .endClass()
      .deriveClass<Square, Shape>("Square")
      .addProperty("sides", +[](Square* s) { return s->sides * 100; })
      .endClass();
  struct Case {
    const char* expression;
    double expected;
  };
  const Case cases[] = {
      {"square:getSides()", 40},  // replaced on the base after the derived class found it
      {"shape:getSides()", 40},
      {"square:later()", 5},      // added to the base after the derived class missed it
      {"square.sides", 400},      // the derived class now shadows the base's data member
      {"shape.sides", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.expression), c.expected) << c.expression;

  // The metatable's __index called by hand with an object of another class.
  EXPECT_EQ(number("counter.value"), 8);
  EXPECT_NE(runError("return getmetatable(counter).__index(square, 'value')").find("Counter expected, got Square"),
            std::string::npos);
  // It finds that object's own member, and its class learns nothing from it.
  EXPECT_EQ(number("getmetatable(counter).__index(square, 'side')"), 2);
  EXPECT_EQ(number("getmetatable(counter).__index(square, 'area')(square)"), 4);
  EXPECT_EQ(text("counter.side"), "nil");
  EXPECT_EQ(text("counter.area"), "nil");
}

// Plain data members (numbers, booleans, enums, identifiers) are read from the receiver on a
// short path once found: each read must follow the object it is given and the value it holds now.
enum class GaugeMode : int32_t { Off = 0, Fast = 3 };
struct Gauge {
  int32_t level = 0;
  double ratio = 0.0;
  float fraction = 0.0f;
  bool on = false;
  uint64_t id = 0;
  GaugeMode mode = GaugeMode::Off;
  std::string name;
};

TEST(BindDataMemberTest, MembersReadAgainFollowEachObjectAndItsValue) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  vxbind::getGlobalNamespace(L)
      .beginClass<Gauge>("Gauge")
      .addProperty("level", &Gauge::level)
      .addProperty("ratio", &Gauge::ratio)
      .addProperty("fraction", &Gauge::fraction, false)
      .addProperty("on", &Gauge::on)
      .addProperty("id", &Gauge::id)
      .addProperty("mode", &Gauge::mode)
      .addProperty("name", &Gauge::name)
      .endClass();
  Gauge a, b;
  vxbind::setGlobal(L, "a", &a);
  vxbind::setGlobal(L, "b", &b);
  ASSERT_EQ(luaL_dostring(L, "function describe(g)\n"
                             "  return table.concat({tostring(g.level), tostring(g.ratio), tostring(g.fraction),\n"
                             "    tostring(g.on), g.id, tostring(g.mode), g.name}, ',')\n"
                             "end\n"
                             "function both() return describe(a) .. '|' .. describe(b) end"),
            0);
  auto both = [&] {
    lua_getglobal(L, "both");
    std::string text = lua_pcall(L, 0, 1, 0) == 0 ? lua_tostring(L, -1) : std::string("error: ") + lua_tostring(L, -1);
    lua_settop(L, 0);
    return text;
  };
  a = Gauge{7, 0.5, 0.25f, true, 0xff, GaugeMode::Fast, "first"};
  b = Gauge{-2, 1.5, 2.0f, false, 0x10, GaugeMode::Off, "second"};
  const std::string expected = "7,0.5,0.25,true,ff,3,first|-2,1.5,2,false,10,0,second";
  EXPECT_EQ(both(), expected) << "found";
  EXPECT_EQ(both(), expected) << "read again";
  b.level = 40;
  b.on = true;
  a.id = 0xabc;
  a.ratio = -3.0;
  EXPECT_EQ(both(), "7,-3,0.25,true,abc,3,first|40,1.5,2,true,10,0,second");
  lua_close(L);
}

TEST_F(BindTest, IdentifiersTravelAsHexadecimalText) {
  EXPECT_EQ(text("util.echoID('00ff')"), "ff");
  EXPECT_EQ(text("util.echoID('0')"), "0");
  EXPECT_EQ(text("util.echoID(10)"), "10");
  EXPECT_EQ(text("util.echoID('ffffffffffffffff')"), "ffffffffffffffff");
  EXPECT_EQ(number("util.freeNumber(2, 3.9)"), 5);
  EXPECT_EQ(number("util.lambda(1)"), 101);
}

TEST_F(BindTest, LuaRefHoldsValuesAndWritesRawTableItems) {
  LuaRef table = LuaRef::newTable(L);
  table["a"] = 5;
  table[1] = std::string("one");
  EXPECT_EQ(LuaRef(table["a"]).cast<int>(), 5);
  EXPECT_EQ(LuaRef(table[1]).cast<std::string>(), "one");
  LuaRef copy = table;
  EXPECT_TRUE(copy.rawEquals(table));
  EXPECT_TRUE(LuaRef(table["missing"]).isNil());
  EXPECT_THROW(LuaRef(table[1]).cast<int>(), vxbind::LuaArgError);
  LuaRef f(L, false);
  EXPECT_TRUE(f.isNilOrFalse());
  EXPECT_FALSE(f.isNil());
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace

#include "scripting/VXLuaRef.h"

namespace {

struct Button {
  std::unique_ptr<VXLuaRef> clickFunction;
};

int rawSum(lua_State* L) {
  if (lua_gettop(L) > 5) throw std::runtime_error("too many arguments");
  lua_pushnumber(L, lua_tonumber(L, 1) + lua_tonumber(L, 2));
  return 1;
}

TEST(BindCallbackTest, FunctionValuedPropertiesAndRawFunctions) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  Button button;
  vxbind::getGlobalNamespace(L)
      .addCFunction("rawSum", &rawSum)
      .beginClass<Button>("Button")
      .addProperty("onClick", &LuaCallbackProperty<Button, &Button::clickFunction>::get,
                   &LuaCallbackProperty<Button, &Button::clickFunction>::set)
      .endClass();
  vxbind::setGlobal(L, "button", &button);
  auto run = [&](const char* code) {
    bool ok = luaL_dostring(L, code) == 0;
    std::string message = ok ? "" : lua_tostring(L, -1);
    lua_settop(L, 0);
    return message;
  };
  EXPECT_EQ(run("assert(button.onClick == nil)"), "");
  EXPECT_EQ(run("button.onClick = function() return 'clicked' end"), "");
  ASSERT_NE(button.clickFunction, nullptr);
  EXPECT_EQ(button.clickFunction->call().cast<std::string>(), "clicked");
  EXPECT_EQ(run("assert(type(button.onClick) == 'function')"), "");
  EXPECT_EQ(run("button.onClick = false"), "");
  EXPECT_EQ(button.clickFunction, nullptr);
  EXPECT_EQ(run("assert(button.onClick == nil)"), "");
  EXPECT_EQ(run("assert(rawSum(2, 3) == 5)"), "");
  EXPECT_NE(run("rawSum(1, 2, 3, 4, 5, 6)").find("too many arguments"), std::string::npos);
  lua_close(L);
}

// Engine-owned objects: one userdata per object, emptied when the object goes.
struct Widget : vxbind::EngineOwned {
  virtual ~Widget() { releaseLuaHandle(); }
  int id = 1;
  int getID() const { return id; }
  Widget* itself() { return this; }
};
// The base class not first, so that the derived pointer differs from the base one.
struct Slider : Padding, Widget {
  double position = 0.25;
  double getPosition() const { return position; }
};
int widgetID(Widget& widget) { return widget.id; }

TEST(BindEngineOwnedTest, OneHandlePerObjectEmptiedWhenTheObjectGoes) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  vxbind::getGlobalNamespace(L)
      .beginClass<Widget>("Widget")
      .addFunction("getID", &Widget::getID)
      .addFunction("itself", &Widget::itself)
      .addProperty("id", &Widget::id)
      .addStaticFunction("idOf", &widgetID)
      .endClass()
      .deriveClass<Slider, Widget>("Slider")
      .addFunction("getPosition", &Slider::getPosition)
      .endClass();
  auto run = [&](const char* code) {
    bool ok = luaL_dostring(L, code) == 0;
    std::string message = ok ? "" : lua_tostring(L, -1);
    lua_settop(L, 0);
    return message;
  };

  auto widget = std::make_unique<Widget>();
  EXPECT_FALSE(widget->hasLuaHandle());
  vxbind::setGlobal(L, "w", widget.get());
  EXPECT_TRUE(widget->hasLuaHandle());
  EXPECT_EQ(run("assert(rawequal(w:itself(), w))"), "");
  // Kept by the object, not by the script: the same userdata after a collection.
  EXPECT_EQ(run("seen = setmetatable({}, { __mode = 'k' }); seen[w] = true; w = nil; collectgarbage()"), "");
  vxbind::setGlobal(L, "w", widget.get());
  EXPECT_EQ(run("assert(seen[w])"), "");
  EXPECT_EQ(run("assert(w.id == 1 and w.id == 1)"), "");  // found, then read again

  widget.reset();
  const std::pair<const char*, const char*> cases[] = {
      {"w:getID()", "calling function on nil object"},
      {"return w.id", "calling function on nil object"},
      {"w.id = 3", "calling function on nil object"},
      {"Widget.idOf(w)", "attempting to perform get on nil userdata value"},
  };
  for (const auto& [code, message] : cases) {
    EXPECT_NE(run(code).find(message), std::string::npos) << code;
  }
  // A new object (perhaps at the same address) gets a userdata of its own.
  auto next = std::make_unique<Widget>();
  next->id = 2;
  vxbind::setGlobal(L, "n", next.get());
  EXPECT_EQ(run("assert(n:getID() == 2 and not rawequal(n, w))"), "");

  // First pushed as its base class, then as the derived one: one userdata, now a Slider.
  auto slider = std::make_unique<Slider>();
  vxbind::setGlobal(L, "asWidget", static_cast<Widget*>(slider.get()));
  EXPECT_NE(run("asWidget:getPosition()").find("attempt to call"), std::string::npos);
  vxbind::setGlobal(L, "asSlider", slider.get());
  EXPECT_EQ(run("assert(rawequal(asWidget, asSlider) and asWidget:getPosition() == 0.25)"), "");
  EXPECT_EQ(run("assert(asWidget:getID() == 1 and Widget.idOf(asSlider) == 1)"), "");
  vxbind::setGlobal(L, "again", static_cast<Widget*>(slider.get()));
  EXPECT_EQ(run("assert(rawequal(again, asSlider) and tostring(again):find('^Slider'))"), "");

  // One Lua state per object.
  lua_State* other = luaL_newstate();
  vxbind::getGlobalNamespace(other).beginClass<Widget>("Widget").endClass();
  EXPECT_THROW(vxbind::setGlobal(other, "w", next.get()), std::logic_error);
  lua_close(other);

  slider.reset();
  EXPECT_NE(run("asWidget:getID()").find("calling function on nil object"), std::string::npos);
  next.reset();
  lua_close(L);
}

}  // namespace

#include <thread>
#include <vector>

namespace {

struct Animal {
  virtual ~Animal() = default;
  int legs() const { return 4; }
};
struct Dog : Animal {
  int barks() const { return 2; }
};

TEST(BindThreadsTest, EachThreadRegistersTheSameClassesInItsOwnState) {
  std::vector<int> results(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &results] {
      lua_State* L = luaL_newstate();
      Dog dog;
      vxbind::getGlobalNamespace(L)
          .beginClass<Animal>("Animal")
          .addFunction("legs", &Animal::legs)
          .endClass()
          .deriveClass<Dog, Animal>("Dog")
          .addFunction("barks", &Dog::barks)
          .endClass();
      vxbind::setGlobal(L, "dog", &dog);
      if (luaL_dostring(L, "return dog:legs() + dog:barks()") == 0) {
        results[t] = static_cast<int>(lua_tointeger(L, -1));
      }
      lua_close(L);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int r : results) EXPECT_EQ(r, 6);
}

}  // namespace

namespace {

// A class's plain data members as scripts read them once LuaJIT's FFI is in the state (the
// class's __index is then a Lua function in front of the C one), against the same reads in a
// state without the FFI (the C __index alone): values of every kind, values changed by the
// engine between reads, reads in loops long enough to be compiled, and the errors of receivers
// that are not the class's objects, message for message.
enum class LeanMode : int32_t { Idle = 0, Busy = 5 };
struct LeanValues {
  double ratio = 0.0;
  float fraction = 0.0f;
  int32_t level = 0;
  uint32_t count = 0;
  bool on = false;
  LeanMode mode = LeanMode::Idle;
  uint64_t id = 0;
  std::string name;
};
struct LeanGauge : vxbind::EngineOwned {
  double ratio = 0.0;
  float fraction = 0.0f;
  int32_t level = 0;
  uint32_t count = 0;
  bool on = false;
  LeanMode mode = LeanMode::Idle;
  uint64_t id = 0;
  std::string name;
  void bump() { level += 3; }
  void set(const LeanValues& v) {
    ratio = v.ratio;
    fraction = v.fraction;
    level = v.level;
    count = v.count;
    on = v.on;
    mode = v.mode;
    id = v.id;
    name = v.name;
  }
};
struct OtherGauge {
  double ratio = 9.0;
};

struct LeanReadState {
  explicit LeanReadState(bool withFfi) {
    L = luaL_newstate();
    if (withFfi) {
      luaL_openlibs(L);
    } else {
      for (lua_CFunction open : {luaopen_base, luaopen_string, luaopen_table, luaopen_debug}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
      }
    }
    vxbind::getGlobalNamespace(L)
        .beginClass<LeanGauge>("LeanGauge")
        .addFunction("bump", &LeanGauge::bump)
        .addProperty("ratio", &LeanGauge::ratio)
        .addProperty("fraction", &LeanGauge::fraction)
        .addProperty("level", &LeanGauge::level)
        .addProperty("count", &LeanGauge::count, false)
        .addProperty("on", &LeanGauge::on)
        .addProperty("mode", &LeanGauge::mode)
        .addProperty("id", &LeanGauge::id)
        .addProperty("name", &LeanGauge::name)
        .endClass()
        .beginClass<OtherGauge>("OtherGauge")
        .addProperty("ratio", &OtherGauge::ratio)
        .endClass();
    gone = std::make_unique<LeanGauge>();
    vxbind::setGlobal(L, "a", &a);
    vxbind::setGlobal(L, "b", &b);
    vxbind::setGlobal(L, "other", &other);
    vxbind::setGlobal(L, "gone", gone.get());
    // A light userdata at memory laid out as an object's userdata header.
    fakeHeader[0] = &a;
    fakeHeader[2] = &vxbind::classInfo<LeanGauge>();
    lua_pushlightuserdata(L, fakeHeader);
    lua_setglobal(L, "light");
    run("function describe(p)\n"
        "  return table.concat({string.format('%.17g', p.ratio), string.format('%.17g', p.fraction),\n"
        "    tostring(p.level), tostring(p.count), tostring(p.on), tostring(p.mode), p.id, p.name}, ',')\n"
        "end\n"
        "function both() return describe(a) .. '|' .. describe(b) end");
  }
  ~LeanReadState() {
    gone.reset();
    a.releaseLuaHandle();
    b.releaseLuaHandle();
    lua_close(L);
  }
  // The chunk's results joined by spaces (strings and numbers as text, other values as their type
  // name), or "error: " and the message.
  std::string run(const std::string& code) {
    std::string text;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=probe") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      text = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "(not a string)");
    } else {
      for (int i = 1; i <= lua_gettop(L); ++i) {
        if (i > 1) text += ' ';
        text += lua_isstring(L, i) ? lua_tostring(L, i) : luaL_typename(L, i);
      }
    }
    lua_settop(L, 0);
    return text;
  }
  void setBoth(const LeanValues& first, const LeanValues& second) {
    a.set(first);
    b.set(second);
  }

  lua_State* L = nullptr;
  LeanGauge a, b;
  OtherGauge other;
  std::unique_ptr<LeanGauge> gone;
  const void* fakeHeader[3] = {};
};

TEST(BindLeanReadTest, ReadsThroughTheLuaIndexGiveWhatTheCIndexGives) {
  LeanReadState lean(true), plain(false);
  ASSERT_EQ(lean.run("return debug.getinfo(getmetatable(a).__index, 'S').what"), "Lua");
  ASSERT_EQ(plain.run("return debug.getinfo(getmetatable(a).__index, 'S').what"), "C");

  // Values of every kind, found by the walk and read again by the short path, also from C between
  // changes the engine makes (the reading function is compiled after enough calls).
  const LeanValues firsts[] = {
      {0.1, 0.1f, -7, 4294967295u, true, LeanMode::Busy, 0xabcdef, "first"},
      {-0.0, -3.4e38f, 2147483647, 0, false, LeanMode::Idle, 1, ""},
      {1e308, 1.17549435e-38f, -2147483647 - 1, 2147483648u, true, LeanMode::Idle, 0, "x"},
  };
  for (int step = 0; step < 300; ++step) {
    LeanValues first = firsts[step % 3];
    // Wraps as two's complement from the largest value on (a signed overflow is undefined).
    first.level = static_cast<int32_t>(static_cast<uint32_t>(first.level) + static_cast<uint32_t>(step));
    first.ratio += step * 0.25;
    LeanValues second = firsts[(step + 1) % 3];
    second.on = step % 2 == 0;
    second.count += static_cast<uint32_t>(step);
    lean.setBoth(first, second);
    plain.setBoth(first, second);
    const std::string expected = plain.run("return both()");
    ASSERT_EQ(lean.run("return both()"), expected) << "step " << step;
    ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
  }
  lean.a.count = plain.a.count = 4294967295u;
  EXPECT_EQ(lean.run("return a.count"), "4294967295");

  // Loops compiled with the reads inside them, a method changing the value read between reads.
  const char* const loops[] = {
      "local sum = 0 for i = 1, 500 do sum = sum + a.ratio + b.fraction + a.level - b.count end return sum",
      "local n = 0 for i = 1, 500 do if (i % 2 == 0 and a or b).on then n = n + 1 end end return n",
      "local seen = {} for i = 1, 300 do a:bump() seen[#seen + 1] = a.level end "
      "return seen[1], seen[150], seen[300]",
      "local t = {} for i = 1, 300 do t[#t + 1] = (i % 3 == 0 and other or a).ratio end return t[3], t[4], t[300]",
      // Members of every kind through one place in the code, and through the __index itself.
      "local keys, out = {'ratio', 'fraction', 'level', 'count', 'on', 'mode', 'id', 'name'}, {}\n"
      "for i = 1, 400 do out[#out + 1] = tostring((i % 3 == 0 and b or a)[keys[i % 8 + 1]]) end\n"
      "return table.concat(out, ',')",
      "local keys, out, index = {'ratio', 'fraction', 'level', 'count', 'on'}, {}, getmetatable(a).__index\n"
      "for i = 1, 400 do out[#out + 1] = tostring(index(i % 2 == 0 and a or b, keys[i % 5 + 1])) end\n"
      "return table.concat(out, ',')",
  };
  for (const char* loop : loops) {
    const std::string expected = plain.run(loop);
    EXPECT_EQ(lean.run(loop), expected) << loop;
    EXPECT_EQ(expected.find("error"), std::string::npos) << loop << ": " << expected;
  }

  // Written through the FFI inside a compiled loop, read back through the member at once.
  lua_pushlightuserdata(lean.L, &lean.a.level);
  lua_setglobal(lean.L, "levelAddress");
  EXPECT_EQ(lean.run("local level = require('ffi').cast('int32_t *', levelAddress)\n"
                     "local wrong = 0 for i = 1, 500 do level[0] = i if a.level ~= i then wrong = wrong + 1 end end\n"
                     "return wrong, a.level"),
            "0 500");

  // Receivers that are not LeanGauge objects, each once the member has a reader: the same error (or
  // value) as the C path, with the same function name and script line.
  lean.run("for i = 1, 100 do local _ = a.ratio, a.on end");
  plain.run("for i = 1, 100 do local _ = a.ratio, a.on end");
  const char* const receivers[] = {
      "return getmetatable(a).__index(other, 'ratio')",
      "local index = getmetatable(a).__index\nreturn index(7, 'ratio')",
      "local index = getmetatable(a).__index\nreturn index(nil, 'on')",
      "local index = getmetatable(a).__index\nreturn index({}, 'ratio')",
      "local index = getmetatable(a).__index\nreturn index(newproxy(true), 'ratio')",
      "local index = getmetatable(a).__index\nreturn index(light, 'ratio')",
      "return setmetatable({}, getmetatable(a)).ratio",
      "for i = 1, 200 do local p = i < 150 and a or setmetatable({}, getmetatable(a)); local _ = p.ratio end",
      "debug.setmetatable(light, getmetatable(a))\n"
      "local ok, message = pcall(function() return light.ratio end)\n"
      "debug.setmetatable(light, nil)\n"
      "return tostring(ok), message",
      "return getmetatable(other).__index(a, 'ratio')",
      "local _ = gone.ratio\nreturn tostring(gone.on)",
  };
  for (const char* code : receivers) {
    const std::string expected = plain.run(code);
    EXPECT_EQ(lean.run(code), expected) << code;
  }
  EXPECT_NE(plain.run(receivers[5]).find("LeanGauge expected, got userdata"), std::string::npos);
  EXPECT_NE(plain.run(receivers[8]).find("LeanGauge expected, got userdata"), std::string::npos);

  // The engine deletes an object that has been read: its emptied handle raises the error.
  lean.gone.reset();
  plain.gone.reset();
  const std::string deleted = plain.run("return gone.ratio");
  EXPECT_NE(deleted.find("calling function on nil object"), std::string::npos) << deleted;
  EXPECT_EQ(lean.run("return gone.ratio"), deleted);
  EXPECT_EQ(lean.run("local ok, m = pcall(function() for i = 1, 200 do local _ = gone.ratio end end) return m"),
            plain.run("local ok, m = pcall(function() for i = 1, 200 do local _ = gone.ratio end end) return m"));
}

// A data member read often and then replaced by a getter (the class reopened) is read through the
// getter from then on.
TEST(BindLeanReadTest, AMemberReplacedAfterReadsIsReadThroughItsNewGetter) {
  for (bool withFfi : {true, false}) {
    LeanReadState state(withFfi);
    state.a.level = 4;
    ASSERT_EQ(state.run("local v for i = 1, 300 do v = a.level end return v"), "4");
    vxbind::getGlobalNamespace(state.L)
        .beginClass<LeanGauge>("LeanGauge")
        .addProperty("level", +[](const LeanGauge* p) { return p->level * 10; })
        .endClass();
    EXPECT_EQ(state.run("local v for i = 1, 300 do v = a.level end return v"), "40") << withFfi;
    EXPECT_EQ(state.run("return a.ratio"), "0") << withFfi;
  }
}

}  // namespace
