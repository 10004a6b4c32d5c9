// The script class "AnimationManager" of the main thread: animation groups, animation requests and
// bone overrides. The one manager reaches the scripts through "setBridge" of
// "mainThread/animationManager". Object ids are hexadecimal text, indices 1-based, rotations the
// scripts' mat3 values.
//
// addAnimationGroup(groupTable, typeTable) reads:
//   groupTable.modelTypeIndex            integer, required
//   groupTable.default                   integer, 1-based default animation
//   groupTable.limits[i]                 { boneName = string, rate, randomRoll,
//                                          pitch = { min, max }, yaw = { min, max } }
//   groupTable.animations[n]             { keyframes = { { frame, duration, options }, ... },
//                                          proceduralType = number }, for n while
//                                          typeTable.animations[n] is not nil
//   options                              { ease = { a, b }, trigger = function,
//                                          randomVariance = number,
//                                          composites = { { frame = integer, bones = { names } } } }
// A value of the wrong type raises a script error naming where it was found; the group stays
// appended with what had been read before it.
#include <cfloat>
#include <cmath>
#include <string>

#include "foundation/Log.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "services/AnimationManager.h"

using vxbind::LuaArgError;

namespace {

// Reads the values of the script's tables, each with its place for the error text.
class GroupReader {
 public:
  explicit GroupReader(lua_State* L) : L(L) {}

  // Pushes table[key] (the table at `index`).
  void field(int index, const char* key) { lua_getfield(L, index, key); }
  void item(int index, int position) {
    lua_pushinteger(L, position);
    lua_gettable(L, index < 0 ? index - 1 : index);
  }
  bool nilOnTop() const { return lua_isnil(L, -1); }

  void requireTable(int index, const std::string& where) const {
    if (!lua_istable(L, index)) fail(index, where, "table");
  }
  int32_t integer(int index, const std::string& where) const {
    if (!lua_isnumber(L, index)) fail(index, where, "number");
    const double value = lua_tonumber(L, index);
    if (!(value >= -2147483648.0 && value < 2147483648.0)) {
      throw LuaArgError(0, "addAnimationGroup: " + where + ": integer out of range");
    }
    return static_cast<int32_t>(value);
  }
  double number(int index, const std::string& where) const {
    if (!lua_isnumber(L, index)) fail(index, where, "number");
    return lua_tonumber(L, index);
  }
  std::string string(int index, const std::string& where) const {
    if (!lua_isstring(L, index)) fail(index, where, "string");
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
  }
  void pop(int count = 1) { lua_pop(L, count); }
  int top() const { return lua_gettop(L); }

  lua_State* L;

 private:
  [[noreturn]] void fail(int index, const std::string& where, const char* expected) const {
    throw LuaArgError(0, "addAnimationGroup: " + where + ": " + expected + " expected, got " +
                             vxbind::typeNameAt(L, index));
  }
};

std::string at(const std::string& where, int position) { return where + "[" + std::to_string(position) + "]"; }

// The limit table on top of the stack.
void readLimit(GroupReader& r, AnimationGroup& group, const std::string& where) {
  const int limit = r.top();
  r.requireTable(limit, where);
  r.field(limit, "boneName");
  const std::string boneName = r.string(-1, where + ".boneName");
  r.pop();
  // The entry appears with its first value.
  auto entry = [&]() -> BoneLimit& { return group.boneLimitsByName[boneName]; };

  r.field(limit, "rate");
  if (!r.nilOnTop()) entry().rate = static_cast<float>(r.number(-1, where + ".rate"));
  r.pop();
  r.field(limit, "randomRoll");
  if (!r.nilOnTop()) entry().randomAmplitude = static_cast<float>(r.number(-1, where + ".randomRoll"));
  r.pop();
  const char* axes[2] = {"pitch", "yaw"};
  for (int axis = 0; axis < 2; ++axis) {
    r.field(limit, axes[axis]);
    if (!r.nilOnTop()) {
      const std::string axisWhere = where + "." + axes[axis];
      r.requireTable(-1, axisWhere);
      BoneLimit& l = entry();
      l.limited[axis] = true;
      l.ranges[axis] = glm::vec2(-FLT_MAX, FLT_MAX);
      r.field(-1, "min");
      if (!r.nilOnTop()) l.ranges[axis].x = static_cast<float>(r.number(-1, axisWhere + ".min"));
      r.pop();
      r.field(-1, "max");
      if (!r.nilOnTop()) l.ranges[axis].y = static_cast<float>(r.number(-1, axisWhere + ".max"));
      r.pop();
    }
    r.pop();
  }
}

// The options table on top of the stack, into the key frame just appended.
void readOptions(GroupReader& r, AnimationKeyframe& keyframe, const std::string& where) {
  const int options = r.top();
  r.requireTable(options, where);

  r.field(options, "ease");
  if (!r.nilOnTop()) {
    r.requireTable(-1, where + ".ease");
    for (int e = 0; e < 2; ++e) {
      r.item(-1, e + 1);
      keyframe.ease[e] = r.number(-1, at(where + ".ease", e + 1));
      r.pop();
    }
  }
  r.pop();

  r.field(options, "trigger");
  if (!r.nilOnTop()) {
    // Held by the main state: the reference outlives any coroutine that made the group.
    lua_State* main = vxbind::mainThreadOf(r.L);
    lua_xmove(r.L, main, 1);
    keyframe.trigger = std::make_unique<VXLuaRef>(LuaRef::popFromStack(main));
  } else {
    r.pop();
  }

  r.field(options, "randomVariance");
  if (!r.nilOnTop()) keyframe.randomVariance = r.number(-1, where + ".randomVariance");
  r.pop();

  r.field(options, "composites");
  if (!r.nilOnTop()) {
    const std::string compositesWhere = where + ".composites";
    r.requireTable(-1, compositesWhere);
    const int composites = r.top();
    for (int c = 1;; ++c) {
      r.item(composites, c);
      if (r.nilOnTop()) {
        r.pop();
        break;
      }
      const std::string compositeWhere = at(compositesWhere, c);
      const int composite = r.top();
      r.requireTable(composite, compositeWhere);
      r.field(composite, "frame");
      const int32_t frame = r.integer(-1, compositeWhere + ".frame");
      r.pop();
      keyframe.compositeParts.push_back(KeyFrameCompositePart{.joints = {}, .frameIndex = frame - 1});
      keyframe.composites.emplace_back();
      std::vector<std::string>& names = keyframe.composites.back().boneNames;
      r.field(composite, "bones");
      const std::string bonesWhere = compositeWhere + ".bones";
      r.requireTable(-1, bonesWhere);
      for (int b = 1;; ++b) {
        r.item(-1, b);
        if (r.nilOnTop()) {
          r.pop();
          break;
        }
        names.push_back(r.string(-1, at(bonesWhere, b)));
        r.pop();
      }
      r.pop(2);  // bones, composite
    }
  }
  r.pop();
}

// The animation table on top of the stack: definition n - 1 of the group.
void readAnimation(GroupReader& r, AnimationDefinition& definition, int n, const std::string& where) {
  const int animation = r.top();
  r.requireTable(animation, where);
  r.field(animation, "proceduralType");
  if (lua_type(r.L, -1) == LUA_TNUMBER) definition.proceduralType = r.integer(-1, where + ".proceduralType");
  r.pop();

  r.field(animation, "keyframes");
  const std::string keyframesWhere = where + ".keyframes";
  r.requireTable(-1, keyframesWhere);
  const int keyframes = r.top();
  for (int k = 1;; ++k) {
    r.item(keyframes, k);
    if (r.nilOnTop()) {
      r.pop();
      break;
    }
    const std::string keyframeWhere = at(keyframesWhere, k);
    const int entry = r.top();
    r.requireTable(entry, keyframeWhere);
    r.item(entry, 1);
    r.item(entry, 2);
    if (lua_isnil(r.L, -2)) {
      VXLog("ERROR:nil keyframe returned for key frame at index:%d for animation type index:%d. ", k - 1, n);
      r.pop(3);
      break;
    }
    // Two zero durations would make the speed blend infinity minus infinity: such a duration is
    // refused as a missing one is.
    const bool durationUsable = !r.nilOnTop() && (!lua_isnumber(r.L, -1) || (std::isfinite(lua_tonumber(r.L, -1)) &&
                                                                             lua_tonumber(r.L, -1) > 0.0));
    if (!durationUsable) {
      VXLog("ERROR:nil duration returned for key frame at index:%d for animation type index:%d. ", k - 1, n);
      r.pop(3);
      break;
    }
    const int32_t frame = r.integer(-2, at(keyframeWhere, 1));
    const double duration = r.number(-1, at(keyframeWhere, 2));
    r.pop(2);

    AnimationKeyframe& keyframe = definition.keyframes.emplace_back();
    keyframe.frameIndex = frame - 1;
    keyframe.duration = duration;
    keyframe.speed = 1.0 / duration;
    r.item(entry, 3);
    if (!r.nilOnTop()) readOptions(r, keyframe, at(keyframeWhere, 3));
    r.pop(2);  // options, key frame
  }
  r.pop();  // keyframes
}

int addAnimationGroup(lua_State* L) {
  auto* manager = static_cast<AnimationManager*>(vxbind::getSelf(L, vxbind::classInfo<AnimationManager>()));
  lua_settop(L, 3);
  if (!lua_checkstack(L, 32)) throw LuaArgError(0, "addAnimationGroup: Lua stack exhausted");
  GroupReader r(L);
  r.requireTable(2, "groupTable");
  r.requireTable(3, "typeTable");

  AnimationGroup& group = manager->appendGroup();
  const auto groupIndex = static_cast<int32_t>(manager->groups.size() - 1);

  r.field(2, "default");
  if (!r.nilOnTop()) group.defaultAnimationIndex = r.integer(-1, "groupTable.default") - 1;
  r.pop();
  r.field(2, "modelTypeIndex");
  group.modelTypeIndex = r.integer(-1, "groupTable.modelTypeIndex");
  r.pop();

  r.field(2, "limits");
  if (!r.nilOnTop()) {
    r.requireTable(-1, "groupTable.limits");
    const int limits = r.top();
    for (int i = 1;; ++i) {
      r.item(limits, i);
      if (r.nilOnTop()) {
        r.pop();
        break;
      }
      readLimit(r, group, at("groupTable.limits", i));
      r.pop();
    }
  }
  r.pop();

  r.field(3, "animations");
  r.requireTable(-1, "typeTable.animations");
  const int typeList = r.top();
  int animations = 0;  // groupTable.animations, fetched when first needed
  for (int n = 1;; ++n) {
    r.item(typeList, n);
    const bool typeEnds = r.nilOnTop();
    r.pop();
    if (typeEnds) break;
    if (!animations) {
      r.field(2, "animations");
      r.requireTable(-1, "groupTable.animations");
      animations = r.top();
    }
    r.item(animations, n);
    if (!r.nilOnTop()) {
      if (group.animations.size() < static_cast<size_t>(n)) group.animations.resize(static_cast<size_t>(n));
      readAnimation(r, group.animations[static_cast<size_t>(n - 1)], n, at("groupTable.animations", n));
    }
    r.pop();
  }

  manager->validateGroup(groupIndex);
  return 0;
}

}  // namespace

void registerAnimationManagerClass(VXLuaEnvironment& environment) {
  vxbind::getGlobalNamespace(environment.state())
      .beginClass<AnimationManager>("AnimationManager")
      .addFunction("addAnimationGroup", &addAnimationGroup)
      .addFunction("setAnimationIndexForObject", &AnimationManager::setAnimationIndexForObject)
      .addFunction("removeAnimationObject", &AnimationManager::removeAnimationObject)
      .addFunction("setBoneRotation", &AnimationManager::setBoneRotation)
      .addFunction("removeBoneRotation", &AnimationManager::removeBoneRotation)
      .endClass();
}
