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

std::string at(const std::string& where, int position) { return where + "[" + std::to_string(position) + "]"; }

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

  // Walks the list at `index` (a table, else an error) from 1 up to its first nil: each item is
  // on top of the stack while `visit(where of the item)` runs and is popped after it. `visit`
  // leaves the stack as it found it and returns false to end the walk.
  template <class Visit>
  void forEachItem(int index, const std::string& where, Visit visit) {
    requireTable(index, where);
    const int list = index < 0 ? lua_gettop(L) + index + 1 : index;
    for (int position = 1;; ++position) {
      item(list, position);
      if (nilOnTop()) {
        pop();
        return;
      }
      const bool more = visit(at(where, position));
      pop();
      if (!more) return;
    }
  }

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

// The limit table on top of the stack.
bool readLimit(GroupReader& r, AnimationGroup& group, const std::string& where) {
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
  return true;
}

// The composite table on top of the stack, appended to the key frame.
bool readComposite(GroupReader& r, AnimationKeyframe& keyframe, const std::string& where) {
  const int composite = r.top();
  r.requireTable(composite, where);
  r.field(composite, "frame");
  const int32_t frame = r.integer(-1, where + ".frame");
  r.pop();
  keyframe.compositeParts.push_back(KeyFrameCompositePart{.joints = {}, .frameIndex = frame - 1});
  std::vector<std::string>& names = keyframe.composites.emplace_back().boneNames;
  r.field(composite, "bones");
  r.forEachItem(-1, where + ".bones", [&](const std::string& nameWhere) {
    names.push_back(r.string(-1, nameWhere));
    return true;
  });
  r.pop();
  return true;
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
    r.forEachItem(-1, where + ".composites",
                  [&](const std::string& compositeWhere) { return readComposite(r, keyframe, compositeWhere); });
  }
  r.pop();
}

// The key-frame list on top of the stack, appended to the definition of type n; false ends the
// animation's list (a missing index or an unusable duration, logged).
bool readKeyframe(GroupReader& r, AnimationDefinition& definition, int n, int k, const std::string& where) {
  const int entry = r.top();
  r.requireTable(entry, where);
  r.item(entry, 1);
  r.item(entry, 2);
  if (lua_isnil(r.L, -2)) {
    VXLog("ERROR:nil keyframe returned for key frame at index:%d for animation type index:%d. ", k - 1, n);
    r.pop(2);
    return false;
  }
  // Two zero durations would make the speed blend infinity minus infinity: such a duration is
  // refused as a missing one is.
  const bool durationUsable = !r.nilOnTop() && (!lua_isnumber(r.L, -1) || (std::isfinite(lua_tonumber(r.L, -1)) &&
                                                                           lua_tonumber(r.L, -1) > 0.0));
  if (!durationUsable) {
    VXLog("ERROR:nil duration returned for key frame at index:%d for animation type index:%d. ", k - 1, n);
    r.pop(2);
    return false;
  }
  const int32_t frame = r.integer(-2, at(where, 1));
  const double duration = r.number(-1, at(where, 2));
  r.pop(2);

  AnimationKeyframe& keyframe = definition.keyframes.emplace_back();
  keyframe.frameIndex = frame - 1;
  keyframe.duration = duration;
  keyframe.speed = 1.0 / duration;
  r.item(entry, 3);
  if (!r.nilOnTop()) readOptions(r, keyframe, at(where, 3));
  r.pop();
  return true;
}

// The animation table on top of the stack: definition n - 1 of the group.
void readAnimation(GroupReader& r, AnimationDefinition& definition, int n, const std::string& where) {
  const int animation = r.top();
  r.requireTable(animation, where);
  r.field(animation, "proceduralType");
  if (lua_type(r.L, -1) == LUA_TNUMBER) definition.proceduralType = r.integer(-1, where + ".proceduralType");
  r.pop();

  r.field(animation, "keyframes");
  int k = 0;
  r.forEachItem(-1, where + ".keyframes",
                [&](const std::string& keyframeWhere) { return readKeyframe(r, definition, n, ++k, keyframeWhere); });
  r.pop();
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
    r.forEachItem(-1, "groupTable.limits", [&](const std::string& where) { return readLimit(r, group, where); });
  }
  r.pop();

  // Only the length of the type list counts. The group's animations are read for each entry of
  // it, so an empty type list reads none.
  r.field(3, "animations");
  r.requireTable(-1, "typeTable.animations");
  const int typeList = r.top();
  r.item(typeList, 1);
  const bool anyType = !r.nilOnTop();
  r.pop();
  if (anyType) {
    r.field(2, "animations");
    r.requireTable(-1, "groupTable.animations");
  }
  const int animations = r.top();
  int n = 0;
  r.forEachItem(typeList, "typeTable.animations", [&](const std::string&) {
    ++n;
    r.item(animations, n);
    if (!r.nilOnTop()) {
      if (group.animations.size() < static_cast<size_t>(n)) group.animations.resize(static_cast<size_t>(n));
      readAnimation(r, group.animations[static_cast<size_t>(n - 1)], n, at("groupTable.animations", n));
    }
    r.pop();
    return true;
  });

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
