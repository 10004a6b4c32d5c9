// The views' script interface: globals, value classes, properties, callback slots, the errors
// scripts see, and view handles across deletion.
#include <gtest/gtest.h>

#include "render/CacheTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/ViewLua.h"
#include "ui/ViewTestSupport.h"

namespace ui_test {
namespace {

using ViewLuaTest = ViewTest;

// Records a failure when the error text lacks `message` and returns whether it matched; an empty
// `message` matches any code, including code that runs without error.
bool raises(const std::string& code, const std::string& message) {
  const std::string error = runError(code);
  EXPECT_NE(error.find(message), std::string::npos) << code << " gave: " << error;
  return error.find(message) != std::string::npos;
}

TEST_F(ViewLuaTest, GlobalsAndValueClasses) {
  // The position codes run 0..8, horizontal codes first, then vertical; the alignment constants
  // are not in left-to-right order.
  const std::pair<const char*, int> globals[] = {
      {"VXPositionOuterLeft", 0},  {"VXPositionInnerLeft", 1},         {"VXPositionCenter", 2},
      {"VXPositionInnerRight", 3}, {"VXPositionOuterRight", 4},        {"VXPositionBelow", 5},
      {"VXPositionBottom", 6},     {"VXPositionTop", 7},               {"VXPositionAbove", 8},
      {"VXHorizontalAlignmentCenter", 1}, {"VXHorizontalAlignmentLeft", 0}, {"VXHorizontalAlignmentRight", 2},
  };
  for (const auto& [name, value] : globals) EXPECT_EQ(evalNumber(name), value) << name;

  run("p = ViewPosition(VXPositionOuterLeft, VXPositionAbove); p.h = 3");
  EXPECT_EQ(eval("p.h .. ',' .. p.v"), "3,8");
  run("f = Font('sans', 18); f.name = 'serif'; f.size = 20.7");
  // A size of 20.7 reads back as 20, so the font size keeps only the whole number.
  EXPECT_EQ(eval("f.name .. ',' .. f.size"), "serif,20");
  EXPECT_EQ(eval("type(RenderTarget)"), "table");
  // A missing or mistyped constructor argument becomes a Lua error whose text names the expected
  // and the actual type.
  raises("ViewPosition(1)", "number expected, got no value");
  raises("Font(18, 'sans')", "number expected, got string");
}

TEST_F(ViewLuaTest, PropertiesReadBackWhatWasSet) {
  makeRoot(200, 100);
  run("v = View.new(root)");
  struct Case {
    const char* property;
    const char* value;
    const char* readBack;
  };
  // Each property is set from script and read back: alpha returns its single-precision value, and
  // hidden and masksEvents store Lua truthiness, so 1 and 'yes' read back as true and nil reads
  // back as false.
  const Case cases[] = {
      {"size", "vec2(3, 4)", "vec2(3, 4)"},
      {"scale", "2.5", "2.5"},
      {"baseOffset", "vec3(1, 2, 3)", "vec3(1, 2, 3)"},
      {"additionalOffset", "vec3(-1, 0, 0.5)", "vec3(-1, 0, 0.5)"},
      {"hidden", "1", "true"},
      {"hidden", "nil", "false"},
      {"alpha", "0.1", "0.10000000149011612"},
      {"windowZOffset", "-7", "-7"},
      {"windowPosition", "vec3(0, 0, -10)", "vec3(0, 0, -10)"},
      {"masksEvents", "'yes'", "true"},
      {"renderXRay", "false", "false"},
  };
  for (const Case& c : cases) {
    run(std::string("v.") + c.property + " = " + c.value);
    const std::string read = std::string("v.") + c.property;
    // Numbers are formatted with %.17g to expose their full stored precision; everything else goes
    // through tostring.
    EXPECT_EQ(eval("type(" + read + ") == 'number' and string.format('%.17g', " + read + ") or tostring(" + read + ")"),
              c.readBack)
        << c.property << " = " << c.value;
  }
  // The script's mat3 entries are column-major: 0, 4 and 8 form the diagonal, and m[3] lands in
  // rotation[1][0], column 1, row 0.
  run("m = vxrequire('common/vxm').types.mat3(); m.m[0], m.m[4], m.m[8], m.m[3] = 1, 1, 1, 5; v.rotation = m");
  EXPECT_EQ(eval("v.rotation.m[3]"), "5");
  EXPECT_EQ(viewNamed("v")->rotation[1][0], 5);
  run("v.windowRotation = m");
  EXPECT_EQ(viewNamed("v")->windowRotation[1][0], 5);

  // relativePosition gives a copy: changing it moves nothing until it is assigned back.
  run("p = v.relativePosition; p.h = VXPositionOuterLeft");
  // Until it is assigned back, the view still has its default Center code, 2.
  EXPECT_EQ(viewNamed("v")->relativePosition.h, VXPositionCenter);
  EXPECT_EQ(eval("v.relativePosition.h"), "2");
  run("v.relativePosition = p");
  EXPECT_EQ(viewNamed("v")->relativePosition.h, VXPositionOuterLeft);
}

// Assigning false clears a slot as nil does; any other value, including a table or a C function,
// is stored and returned as the same object.
TEST_F(ViewLuaTest, CallbackSlotsHoldAnyValueButNilOrFalse) {
  makeRoot(200, 100);
  run("v = View.new(root); t = {}");
  for (const char* slot : {"update", "wasRemoved", "hoverStart", "hoverMoved", "hoverEnd", "mouseDown", "mouseUp",
                           "mouseDragged", "mouseWheel", "click", "rightClick", "clickOutside", "clickDownOutside",
                           "keyChanged", "hiddenStateChanged", "userData"}) {
    const std::string field = std::string("v.") + slot;
    run(field + " = t");
    EXPECT_EQ(eval("rawequal(" + field + ", t)"), "true") << slot;
    run(field + " = false");
    EXPECT_EQ(eval(field + " == nil"), "true") << slot;
    run(field + " = print");
    EXPECT_EQ(eval("rawequal(" + field + ", print)"), "true") << slot;
    run(field + " = nil");
    EXPECT_EQ(eval(field + " == nil"), "true") << slot;
  }
  // Setting and clearing the update slot leaves needsUpdate false.
  EXPECT_FALSE(viewNamed("v")->needsUpdate);
}

TEST_F(ViewLuaTest, ArgumentErrors) {
  VXView* root = makeRoot(200, 100);
  run("v = View.new(root)");
  // The count is taken so the test can confirm that none of the failing calls below added a
  // subview.
  const size_t subviews = root->subviews.size();
  // This is the message given when nil is passed where a view or a position is expected.
  const char* const nilObject = "attempting to perform get on nil userdata value";
  const std::pair<const char*, const char*> cases[] = {
      {"View.new(nil)", nilObject},
      {"View.new()", nilObject},
      {"v.relativeView = nil", nilObject},
      {"v.relativePosition = nil", nilObject},
      {"root:removeSubview(nil)", nilObject},
      {"root:orderFront(nil)", nilObject},
      {"root:orderBack(nil)", nilObject},
      {"v.relativeView = ViewPosition(1, 2)", "View expected, got ViewPosition"},
      {"v.relativePosition = v", "ViewPosition expected, got View"},
      {"View.new(5)", "View expected, got number"},
      {"v.baseOffset = vec2(1, 2)", "vec3 expected, got cdata"},
      {"v.windowPosition = vec2(1, 2)", "vec3 expected, got cdata"},
      {"v.size = { 1, 2 }", "vec2 expected, got table"},
      {"v.rotation = vec3(1, 2, 3)", "mat3 expected, got cdata"},
      {"v:localPointToWindow(vec2(1, 2))", "vec3 expected, got cdata"},
      {"v.scale = 'big'", "number expected, got string"},
      {"v:keyChangedInput(true, 'a', 0, false)", "number expected, got string"},
      {"local describe = v.getDescription; describe(nil)", "calling function on nil object"},
      {"v.nothing = 1", "no writable variable 'nothing'"},
  };
  for (const auto& [code, message] : cases) raises(code, message);
  EXPECT_EQ(root->subviews.size(), subviews);
  // The failed assignments leave v's relative view at its parent.
  EXPECT_EQ(viewNamed("v")->relativeView, root);
}

TEST_F(ViewLuaTest, OneHandlePerViewUntilTheViewIsDeleted) {
  VXView* root = makeRoot(200, 100);
  run("a = View.new(root); b = View.new(a)");
  EXPECT_EQ(eval("rawequal(b.relativeView, a)"), "true");
  // The handle outlives the script's references: the same userdata comes back after a collection.
  run("seen = setmetatable({}, { __mode = 'k' }); seen[a] = true; a = nil; collectgarbage(); collectgarbage()");
  run("a = b.relativeView");
  EXPECT_EQ(eval("seen[a]"), "true");
  run("root:removeSubview(a)");
  // prepare deletes the removed view, and b along with it as a's subview, so both handles now
  // raise when used.
  prepare(root);
  raises("return a.size", "calling function on nil object");
  raises("a:removeAllSubviews()", "calling function on nil object");
  raises("b.update = print", "calling function on nil object");
  raises("root.relativeView = b", "attempting to perform get on nil userdata value");
  // The state stays usable.
  run("c = View.new(root); c.size = vec2(1, 1)");
  // Only c is left under root, since a was removed.
  EXPECT_EQ(root->subviews.size(), 1u);
}

TEST_F(ViewLuaTest, ViewsNeedTheResourceCacheGlobal) {
  VXView* root = makeRoot(200, 100);
  // The cache global is cleared to show that a view cannot be built without it, from C++ or from
  // script.
  run("savedCache = VXCache; VXCache = nil");
  EXPECT_THROW(VXView(luaState(), &screen), vxbind::LuaArgError);
  const bool refused = raises("View.new(root)", "attempting to perform get on nil userdata value");
  // The global is restored straight after the failing calls, so the shared state works again for
  // the rest of the test and for later tests.
  run("VXCache = savedCache; savedCache = nil");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(root->subviews.empty());
  run("View.new(root)");
  EXPECT_EQ(root->subviews.size(), 1u);
}

TEST_F(ViewLuaTest, RegistrationLeavesTheStackAsItWas) {
  VXLuaEnvironment& environment = *render_test::sharedCache().environment;
  lua_State* L = environment.state();
  // The sentinel 7 shows that registration neither pops values it did not push nor leaves extra
  // ones.
  lua_pushinteger(L, 7);
  const int top = lua_gettop(L);
  registerViewClasses(environment);  // registering again reopens the same classes
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_pop(L, 1);
  makeRoot(200, 100);
  run("v = View.new(root); v.size = vec2(2, 2)");
  EXPECT_EQ(eval("v.size"), "vec2(2, 2)");
}

}  // namespace
}  // namespace ui_test
