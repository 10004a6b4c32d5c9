/*
 * Sets up the single shared Lua environment in which the view classes and test helpers are
 * registered, with helpers that run, evaluate or catch errors from Lua chunks and always restore
 * the stack top. The script's recorder closures append strings to the global `calls`, and
 * takeCalls drains them. ViewTest gives each test an 800 x 600 screen, owns the roots it creates,
 * and tracks the globals it sets so TearDown can nil them before destroying the roots. pointerRay,
 * screenProjection and windowRect hold the geometry the view tests check against.
 */
#include "ui/ViewTestSupport.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "render/CacheTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/ViewLua.h"

namespace ui_test {

namespace {

// Loaded once into the shared state: recorder(name) returns a function that appends "name arg ..."
// to `calls`, with numbers printed as %g and vec2 values as (x,y).
const char* const kLuaHelpers = R"lua(
  local vxm = vxrequire("common/vxm")
  vec2, vec3, vec4, mat3 = vxm.vec2, vxm.vec3, vxm.vec4, vxm.mat3
  calls = {}
  local function text(v)
    if type(v) == "number" then return string.format("%g", v) end
    if vxm.isVec2(v) then return string.format("(%g,%g)", v.x, v.y) end
    return tostring(v)
  end
  function recorder(name)
    return function(...)
      local parts = { name }
      for i = 1, select("#", ...) do parts[#parts + 1] = text((select(i, ...))) end
      calls[#calls + 1] = table.concat(parts, " ")
    end
  end
)lua";

VXLuaEnvironment& environment() {
  // The function-local static makes registration run once per process; if the helpers fail to
  // load, the failure is recorded but the environment is still returned.
  static VXLuaEnvironment* registered = [] {
    render_test::SharedCache& shared = render_test::sharedCache();
    VXCache::registerLuaClasses(shared.cache.get(), shared.environment.get());
    registerViewClasses(*shared.environment);
    lua_State* L = shared.environment->state();
    if (luaL_dostring(L, kLuaHelpers) != 0) {
      ADD_FAILURE() << "view test helpers: " << lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    return shared.environment.get();
  }();
  return *registered;
}

}  // namespace

lua_State* luaState() { return environment().state(); }

std::string runError(const std::string& code) {
  lua_State* L = luaState();
  int top = lua_gettop(L);
  std::string message;
  // Both compile and runtime errors are caught; a non-string error object is reported by a fixed
  // message.
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(non-string error)";
  }
  // The top is restored whether or not the chunk failed, so callers never see leftover values.
  lua_settop(L, top);
  return message;
}

void run(const std::string& code) {
  const std::string message = runError(code);
  EXPECT_EQ(message, "") << code;
}

std::string eval(const std::string& expression) {
  lua_State* L = luaState();
  int top = lua_gettop(L);
  // Wrapping in tostring makes every result comparable as a string, so nil becomes "nil".
  std::string chunk = "return tostring(" + expression + ")";
  std::string value;
  if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    ADD_FAILURE() << expression << ": " << lua_tostring(L, -1);
  } else if (const char* s = lua_tostring(L, -1)) {
    value = s;
  }
  lua_settop(L, top);
  return value;
}

double evalNumber(const std::string& expression) {
  lua_State* L = luaState();
  int top = lua_gettop(L);
  std::string chunk = "return " + expression;
  // NaN is the fallback, so any comparison against a failed evaluation fails.
  double value = std::nan("");
  if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    ADD_FAILURE() << expression << ": " << lua_tostring(L, -1);
  } else if (lua_isnumber(L, -1)) {
    value = lua_tonumber(L, -1);
  } else {
    ADD_FAILURE() << expression << " is not a number";
  }
  lua_settop(L, top);
  return value;
}

std::vector<std::string> takeCalls() {
  lua_State* L = luaState();
  std::vector<std::string> result;
  LuaRef calls = LuaRef::getGlobal(L, "calls");
  // `calls` is a 1-based Lua sequence.
  for (int i = 1; i <= calls.length(); ++i) result.push_back(calls[i].get().tostring());
  run("calls = {}");
  return result;
}

PointerRay pointerRay(const ScreenInfo& screen, const glm::dvec2& pointer, bool pointerHidden) {
  // A hidden pointer gets a fixed ray from z = 100 pointing down -z.
  if (pointerHidden) return {glm::dvec3(0.0, 0.0, 100.0), glm::dvec3(0.0, 0.0, -1.0)};
  // Dividing the pixel offsets by the half render size gives NDC, with y negated: on an 800 x 600
  // screen, pointer (400, 300) maps to (1, -1).
  const glm::dvec4 v = glm::inverse(screen.projectionMatrix) *
                       glm::dvec4(pointer.x / screen.halfRenderWidth, -pointer.y / screen.halfRenderHeight, -100.0, 1.0);
  return {glm::dvec3(0.0), glm::normalize(glm::dvec3(v))};
}

glm::dmat4 screenProjection(float verticalFieldOfView, float renderWidth, float renderHeight) {
  // projection[2][3] = -1 makes clip w = -z, and the constant projection[3][2] makes depth n / -z,
  // which shrinks with distance and has no far plane.
  const float f = 1.0f / std::tan(verticalFieldOfView * 0.5f);
  const float aspect = renderWidth / renderHeight;
  const float n = 1000.0f / 8388608.0f;
  glm::mat4 projection(0.0f);
  projection[0][0] = f / aspect;
  projection[1][1] = f;
  projection[2][3] = -1.0f;
  projection[3][2] = n;
  // The matrix is built in single precision and then widened.
  return glm::dmat4(projection);
}

// The bounds come from the four scaled corners passed through finalTransform, so a rotated view
// gets its axis-aligned box.
Rect windowRect(const VXView& view) {
  const double w = view.size.x * view.effectiveScale;
  const double h = view.size.y * view.effectiveScale;
  Rect rect{INFINITY, -INFINITY, INFINITY, -INFINITY};
  for (const glm::dvec2& corner : {glm::dvec2(0, 0), glm::dvec2(w, 0), glm::dvec2(0, h), glm::dvec2(w, h)}) {
    const glm::dvec4 p = view.finalTransform * glm::dvec4(corner, 0.0, 1.0);
    rect.minX = std::min(rect.minX, p.x);
    rect.maxX = std::max(rect.maxX, p.x);
    rect.minY = std::min(rect.minY, p.y);
    rect.maxY = std::max(rect.maxY, p.y);
  }
  return rect;
}

void ViewTest::SetUp() {
  render_test::ValidatedTest::SetUp();
  screen.setWindowSize(800, 600);
  screen.setRenderSize(800, 600);
  screen.projectionMatrix = screenProjection(1.0f, 800, 600);
  run("calls = {}");
}

void ViewTest::TearDown() {
  // Globals are cleared before the roots are destroyed, and a collection follows.
  for (const std::string& name : globals) run(name + " = nil");
  roots.clear();
  run("collectgarbage()");
  render_test::ValidatedTest::TearDown();
}

VXView* ViewTest::makeRoot(double width, double height, const std::string& name) {
  // `roots` owns the view; the Lua global only refers to it.
  roots.push_back(std::make_unique<VXView>(luaState(), &screen));
  VXView* root = roots.back().get();
  root->setSize(glm::dvec2(width, height));
  vxbind::setGlobal(luaState(), name.c_str(), root);
  globals.push_back(name);
  return root;
}

VXView* ViewTest::makeCornerRoot(double width, double height, const std::string& name) {
  VXView* root = makeRoot(width, height, name);
  // InnerLeft/Bottom places the root's lower-left corner at the origin, whereas makeRoot's 800 x
  // 600 root spans -400..400 and -300..300.
  root->setRelativePosition(VXViewPosition(VXPositionInnerLeft, VXPositionBottom));
  return root;
}

VXView* ViewTest::viewNamed(const std::string& global) {
  lua_State* L = luaState();
  lua_getglobal(L, global.c_str());
  VXView* view = vxbind::Stack<VXView*>::get(L, -1);
  lua_pop(L, 1);
  return view;
}

void ViewTest::prepare(VXView* root) {
  // With null command buffers, this call only lays out the tree and deletes removed views, with dt
  // 1/60 and time 1.0.
  root->prepareFrame(nullptr, render_test::sharedWindowContext().context->mainRenderPassInfo, 0, 1.0 / 60.0, 0.0,
                     1.0);
}

}  // namespace ui_test
