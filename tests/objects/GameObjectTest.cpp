// The game object base: its setters and what they tell the manager (a recording manager plays it).

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "PhysicsTestSupport.h"
#include "foundation/LogCapture.h"
#include "scripting/bind/Bind.h"
#include "terrain/EngineEnums.h"

namespace {

using physics_test::RecordingGOM;
using physics_test::TestGameObject;

// The test object's unique ID. The recording manager and the log print it in hex, so every
// expected call and message below carries "2a35".
constexpr uint64_t kID = 0x2a35;

// Fixture that gives each test a fresh log capture, a recording manager and an object bound to
// that manager. The members are declared in the order log, gom, object, so the object is built
// after the manager whose address it takes and is destroyed before it.
class GameObjectTest : public testing::Test {
 protected:
  // Starts the object at (0, 1, 0), whose length is 1, so posLength and normalizedPos agree with
  // pos. Tests compare against these values to see whether a refused move restored them.
  GameObjectTest() : object(&gom) {
    object.uniqueID = kID;
    object.pos = glm::dvec3(0.0, 1.0, 0.0);
    object.posLength = 1.0;
    object.normalizedPos = object.pos;
  }

  // Returns each captured log line that contains text as a substring, in capture order. Tests
  // count the result to check how many times a warning or error was written.
  std::vector<std::string> messagesContaining(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : log.messages()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  foundation_test::LogCapture log;
  RecordingGOM gom;
  TestGameObject object;
};

// A rotation of 0.3 radians about z. It is used wherever a rotation must differ from the identity
// the object starts with.
const glm::dmat3 kTurned = glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.3, glm::dvec3(0, 0, 1)));

// Checks the state a freshly constructed object holds before any setter runs, using the fixture's
// manager.
TEST_F(GameObjectTest, ConstructionSetsTheDocumentedDefaults) {
  TestGameObject fresh(&gom);
  EXPECT_EQ(fresh.manager, &gom);
  EXPECT_EQ(fresh.modelIndex, -1);
  EXPECT_EQ(fresh.model, nullptr);
  EXPECT_FALSE(fresh.dynamicPhysics || fresh.isUnloading || fresh.inPhysics ||
               fresh.hasBoundingSphere || fresh.inProximitySet);
  EXPECT_TRUE(fresh.subModels.empty() && fresh.setIndices.empty() && fresh.worldTriangles.empty());
}

// A move that changes the position calls the manager three times in this order: tri owner update,
// world transform, then the transform-changed notice. For pos (0, 0, 2) this gives posLength 2 and
// normalizedPos (0, 0, 1), and transformChanges counts the call.
TEST_F(GameObjectTest, MoveTellsTheManagerInOrder) {
  object.setPosAndRotation({0.0, 0.0, 2.0}, kTurned);
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"updateTriOwnerForObject(2a35)",
                                                 "applyObjectTransformToWorld(2a35)",
                                                 "objectTransformChanged(2a35)"}));
  EXPECT_EQ(object.pos, glm::dvec3(0.0, 0.0, 2.0));
  EXPECT_EQ(object.posLength, 2.0);
  EXPECT_EQ(object.normalizedPos, glm::dvec3(0.0, 0.0, 1.0));
  EXPECT_EQ(object.rotation, kTurned);
  EXPECT_EQ(object.transformChanges, 1);

  // An object with bodies is moved by the manager's transform handling alone.
  gom.calls.clear();
  // With inPhysics set, the objectTransformChanged notice is left out and only the first two calls
  // remain.
  object.inPhysics = true;
  object.setPosAndRotation({0.0, 0.0, 3.0}, glm::dmat3(1.0));
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"updateTriOwnerForObject(2a35)",
                                                 "applyObjectTransformToWorld(2a35)"}));

  // The physics world's own moves are not fed back to it.
  gom.calls.clear();
  // A move reported by physics sends only the tri owner update. transformChanges reaches 3 because
  // each of the three setter calls in this test counted once.
  object.setPosAndRotationFromPhysics({0.0, 0.0, 4.0}, kTurned);
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"updateTriOwnerForObject(2a35)"}));
  EXPECT_EQ(object.pos.z, 4.0);
  EXPECT_EQ(object.rotation, kTurned);
  EXPECT_EQ(object.transformChanges, 3);
}

// Every offset component is below 1e-15 in magnitude, so the position counts as unchanged. There
// is no tri owner update and pos stays as it was, but the new rotation is still stored and sent
// on.
TEST_F(GameObjectTest, SamePositionChangesNothingButTheRotationStillApplies) {
  object.setPosAndRotation(object.pos + glm::dvec3(5e-16, -5e-16, 9e-16), kTurned);
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"applyObjectTransformToWorld(2a35)",
                                                 "objectTransformChanged(2a35)"}));
  EXPECT_EQ(object.pos, glm::dvec3(0.0, 1.0, 0.0));
  EXPECT_EQ(object.rotation, kTurned);

  // One component beyond 1e-15 is a move.
  gom.calls.clear();
  // 2e-15 in z is beyond the 1e-15 threshold, so this counts as a move. setPos on its own sends
  // only the tri owner update.
  object.setPos(object.pos + glm::dvec3(0.0, 0.0, 2e-15));
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"updateTriOwnerForObject(2a35)"}));
}

// When the manager answers false to the tri owner update, one warning is logged. pos, posLength
// and normalizedPos go back to their earlier values and the new rotation is kept. The object is
// also not added to movedObjects, although it is in a proximity set.
TEST_F(GameObjectTest, RefusedMoveRestoresThePositionAndKeepsTheRotation) {
  gom.updateTriOwnerAnswer = false;
  object.inProximitySet = true;
  object.setPosAndRotation({3.0, 0.0, 4.0}, kTurned);
  EXPECT_EQ(messagesContaining("WARNING:failed to update tri owner for moved object:2a35").size(), 1u);
  EXPECT_EQ(object.pos, glm::dvec3(0.0, 1.0, 0.0));
  EXPECT_EQ(object.posLength, 1.0);
  EXPECT_EQ(object.normalizedPos, glm::dvec3(0.0, 1.0, 0.0));
  EXPECT_EQ(object.rotation, kTurned);
  EXPECT_TRUE(gom.movedObjects.empty());
}

// Each case is tried through both combined setters, and position-only cases also through setPos.
// Every refusal sends no manager call and leaves pos and rotation as they were.
TEST_F(GameObjectTest, NonFiniteValuesAreRefusedInEveryComponent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    glm::dvec3 pos;
    int rotationElement;  // -1: a good rotation
    double rotationValue;
  };
  const std::vector<Case> cases = {
      {"NaN x", {nan, 1, 0}, -1, 0},    {"NaN y", {0, nan, 0}, -1, 0},
      {"NaN z", {0, 1, nan}, -1, 0},    {"infinite z", {0, 1, -inf}, -1, 0},
      {"NaN rotation element 5", {0, 2, 0}, 5, nan},
      {"infinite rotation element 8", {0, 2, 0}, 8, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::dmat3 rotation = kTurned;
    // Maps a flat element number to column element / 3 and row element % 3. Element 5 is column 1,
    // row 2; element 8 is the last entry.
    if (c.rotationElement >= 0) rotation[c.rotationElement / 3][c.rotationElement % 3] = c.rotationValue;
    for (bool fromPhysics : {false, true}) {
      gom.calls.clear();
      if (fromPhysics) object.setPosAndRotationFromPhysics(c.pos, rotation);
      else object.setPosAndRotation(c.pos, rotation);
      EXPECT_TRUE(gom.calls.empty());
      EXPECT_EQ(object.pos, glm::dvec3(0.0, 1.0, 0.0));
      // The rotation is still the identity the object started with, so nothing from a refused call
      // was stored.
      EXPECT_EQ(object.rotation, glm::dmat3(1.0));
    }
    // setPos takes no rotation, so only the four position cases go through it.
    if (c.rotationElement < 0) {
      object.setPos(c.pos);
      EXPECT_TRUE(gom.calls.empty());
      EXPECT_EQ(object.pos, glm::dvec3(0.0, 1.0, 0.0));
    }
  }
  EXPECT_EQ(object.transformChanges, 0);
  // Six cases through two setters give 12 errors from the combined setters. The four position
  // cases through setPos give the 4 position-only errors.
  EXPECT_EQ(messagesContaining("ERROR: attempt to set game object pos or rotation to nan (2a35)").size(), 12u);
  EXPECT_EQ(messagesContaining("ERROR: attempt to set game object pos to nan (2a35)").size(), 4u);
}

// The manager's movedObjects set receives the ID only if inProximitySet is true when the move
// happens.
TEST_F(GameObjectTest, MovedObjectJoinsMovedObjectsOnlyInAProximitySet) {
  object.setPos({0.0, 1.5, 0.0});
  EXPECT_TRUE(gom.movedObjects.empty());
  object.inProximitySet = true;
  object.setPos({0.0, 2.0, 0.0});
  EXPECT_EQ(gom.movedObjects, (std::set<uint64_t>{kID}));
}

// Only a real change of the flag removes the object from the world and adds it back; the repeated
// setDynamicPhysics(true) sends nothing. Turning the flag on also switches renderType to dynamic.
TEST_F(GameObjectTest, DynamicFlagChangesRemoveAndAddOnce) {
  object.renderType = RENDER_TYPE_STATIC;
  object.setDynamicPhysics(true);
  object.setDynamicPhysics(true);
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"removeObjectFromWorld(2a35)", "addObjectToWorld(2a35)"}));
  EXPECT_TRUE(object.dynamicPhysics);
  EXPECT_EQ(object.renderType, RENDER_TYPE_DYNAMIC);

  object.renderType = RENDER_TYPE_STATIC_TRANSPARENT_BUILD;
  // Turning the flag off sends the second remove/add pair, making 4 calls in all. renderType
  // becomes static even though it started as the transparent-build type.
  object.setDynamicPhysics(false);
  EXPECT_EQ(gom.calls.size(), 4u);
  EXPECT_EQ(object.renderType, RENDER_TYPE_STATIC);
}

// --- Sub-models -----------------------------------------------------------------------------------

class SubModelTest : public GameObjectTest {
 protected:
  // Takes the Lua state from the shared physics test environment and looks up the three model
  // indices by name. Both direct calls and the Lua snippets use these indices.
  SubModelTest() : L(physics_test::environment().state()) {
    crate = physics_test::modelIndex("crate");
    rock = physics_test::modelIndex("rock");
    tree = physics_test::modelIndex("tree");
  }

  LuaRef nil() const { return LuaRef(L); }
  LuaRef text(const std::string& value) const { return LuaRef(L, value); }
  // Evaluates a Lua expression with the locals c, r and t bound to the crate, rock and tree
  // indices. This lets child tables name models through those locals.
  LuaRef lua(const std::string& expression) const {
    return physics_test::runLua("local c, r, t = " + std::to_string(crate) + ", " +
                                std::to_string(rock) + ", " + std::to_string(tree) +
                                " return " + expression);
  }
  // Forwards to setSubModelForKey in its own argument order, so each test case reads as one call.
  void set(const std::string& key, const LuaRef& placeholder, int32_t index, double scale,
           int32_t renderType, const glm::dvec3& offset, const glm::dmat3& rotation,
           bool addsPhysics, const LuaRef& children) {
    object.setSubModelForKey(key, placeholder, index, scale, renderType, offset, rotation,
                             addsPhysics, children);
  }
  // Counts recorded calls that begin with subModelChangedForObject. rfind starting at position 0
  // matches only at the start of a string.
  size_t changes() const {
    size_t count = 0;
    for (const std::string& call : gom.calls) count += call.rfind("subModelChangedForObject", 0) == 0;
    return count;
  }

  lua_State* L;
  int32_t crate = 0, rock = 0, tree = 0;
};

// The recorded call carries the key and the addsPhysics flag. The stored rotation is the
// single-precision quaternion of the matrix, so it is compared component by component with float
// tolerance.
TEST_F(SubModelTest, SettingAnEntryStoresItAndTellsTheManager) {
  set("hat", text("hatPoint"), rock, 0.5, RENDER_TYPE_STATIC, {1, 2, 3}, kTurned, true, nil());
  EXPECT_EQ(gom.calls, (std::vector<std::string>{"subModelChangedForObject(2a35):hat:true"}));
  const SubModel& entry = object.subModels.at("hat");
  EXPECT_EQ(entry.model, gom.getModel(rock));
  EXPECT_EQ(entry.placeholderName, "hatPoint");
  EXPECT_EQ(entry.scale, 0.5);
  EXPECT_EQ(entry.renderType, RENDER_TYPE_STATIC);
  EXPECT_EQ(entry.offset, glm::dvec3(1, 2, 3));
  EXPECT_TRUE(entry.addsPhysics);
  const glm::quat expected = glm::quat_cast(glm::mat3(kTurned));
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(entry.rotation[i], expected[i]);

  // A dynamic object's sub-models render dynamically whatever the call says.
  object.renderType = RENDER_TYPE_DYNAMIC;
  set("tool", nil(), crate, 1.0, RENDER_TYPE_STATIC, {0, 0, 0}, glm::dmat3(1.0), false, nil());
  // The call asked for RENDER_TYPE_STATIC but got dynamic, and the nil placeholder is stored as an
  // empty name.
  EXPECT_EQ(object.subModels.at("tool").renderType, RENDER_TYPE_DYNAMIC);
  EXPECT_EQ(object.subModels.at("tool").placeholderName, "");

  // An index without a model changes nothing.
  gom.models[-7] = nullptr;
  set("none", nil(), -7, 1.0, RENDER_TYPE_STATIC, {0, 0, 0}, glm::dmat3(1.0), false, nil());
  // The manager maps -7 to a null model, so no entry is made and no notice is sent. The two
  // notices counted come from "hat" and "tool".
  EXPECT_EQ(object.subModels.count("none"), 0u);
  EXPECT_EQ(changes(), 2u);
}

// Each case sets an entry and then sets it again with one field changed. Only a difference beyond
// the tolerances replaces the entry and sends a notice.
TEST_F(SubModelTest, OnlyAVisibleDifferenceReplacesTheEntry) {
  // In the stored quaternion, the z component, sin(angle / 2), moves by about 0.0074 for the extra
  // 0.015 turn. That is within 0.01. The extra 0.05 turn moves it by about 0.025.
  const glm::dmat3 almost = glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.3 + 0.015, glm::dvec3(0, 0, 1)));
  const glm::dmat3 farther = glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.3 + 0.05, glm::dvec3(0, 0, 1)));
  struct Case {
    const char* name;
    std::string placeholder;
    int32_t model;
    double scale;
    int32_t renderType;
    glm::dvec3 offset;
    glm::dmat3 rotation;
    bool addsPhysics;
    bool changes;
  };
  const glm::dvec3 offset(1, 2, 3);
  const std::vector<Case> cases = {
      {"identical", "p", rock, 2.0, 1, offset, kTurned, false, false},
      {"only addsPhysics", "p", rock, 2.0, 1, offset, kTurned, true, false},
      {"rotation within 0.01 per component", "p", rock, 2.0, 1, offset, almost, false, false},
      {"offset within 1e-15", "p", rock, 2.0, 1, offset + glm::dvec3(0, 5e-16, 0), kTurned, false, false},
      {"rotation beyond 0.01", "p", rock, 2.0, 1, offset, farther, false, true},
      {"offset beyond 1e-15", "p", rock, 2.0, 1, offset + glm::dvec3(0, 0, 4e-15), kTurned, false, true},
      {"scale", "p", rock, 2.0000001, 1, offset, kTurned, false, true},
      {"model", "p", crate, 2.0, 1, offset, kTurned, false, true},
      {"render type", "p", rock, 2.0, 3, offset, kTurned, false, true},
      {"placeholder", "q", rock, 2.0, 1, offset, kTurned, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object.subModels.clear();
    set("k", text("p"), rock, 2.0, 1, offset, kTurned, false, nil());
    gom.calls.clear();
    set("k", text(c.placeholder), c.model, c.scale, c.renderType, c.offset, c.rotation, c.addsPhysics, nil());
    EXPECT_EQ(changes(), c.changes ? 1u : 0u);
    // addsPhysics comes from the second call only when the entry is replaced. Otherwise the false
    // from the first call stays, which is why "only addsPhysics" counts as no change.
    EXPECT_EQ(object.subModels.at("k").addsPhysics, c.changes && c.addsPhysics);
  }
}

// The children table is read in order up to the first nil, so 'c' after the nil is never read.
// Each child takes its key as placeholder name, scale 1, zero offset and identity rotation. It
// also takes the parent's render type and addsPhysics, and nests through its own subModels field.
TEST_F(SubModelTest, ChildrenAreFilledDepthFirstUpToTheFirstNil) {
  set("body", nil(), crate, 1.0, RENDER_TYPE_STATIC, {0, 0, 0}, glm::dmat3(1.0), true,
      lua("{ { key = 'a', modelIndex = r, subModels = { { key = 'a1', modelIndex = t } } }, nil,"
          "  { key = 'c', modelIndex = c } }"));
  const SubModel& body = object.subModels.at("body");
  ASSERT_EQ(body.children.size(), 1u);
  const SubModel& a = body.children.at("a");
  EXPECT_EQ(a.model, gom.getModel(rock));
  EXPECT_EQ(a.placeholderName, "a");
  EXPECT_EQ(a.scale, 1.0);
  EXPECT_EQ(a.offset, glm::dvec3(0.0));
  EXPECT_EQ(a.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(a.renderType, RENDER_TYPE_STATIC);
  EXPECT_TRUE(a.addsPhysics);
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_EQ(a.children.at("a1").model, gom.getModel(tree));
  EXPECT_TRUE(a.children.at("a1").addsPhysics);

  // Setting the entry again keeps the children of other keys.
  set("body", nil(), crate, 3.0, RENDER_TYPE_STATIC, {0, 0, 0}, glm::dmat3(1.0), false,
      lua("{ { key = 'b', modelIndex = c } }"));
  // Setting "body" again adds child b next to the existing a instead of replacing the children,
  // and b takes the new false addsPhysics.
  EXPECT_EQ(object.subModels.at("body").children.size(), 2u);
  EXPECT_FALSE(object.subModels.at("body").children.at("b").addsPhysics);
}

// Three inputs each throw LuaArgError: a child that is a number, a child without a key, and a
// children value that is a string. Nothing is stored and no notice is sent.
TEST_F(SubModelTest, MalformedChildrenRaiseAnArgumentError) {
  EXPECT_THROW(set("x", nil(), crate, 1.0, 1, {0, 0, 0}, glm::dmat3(1.0), false, lua("{ 5 }")),
               vxbind::LuaArgError);
  EXPECT_THROW(set("y", nil(), crate, 1.0, 1, {0, 0, 0}, glm::dmat3(1.0), false,
                   lua("{ { modelIndex = c } }")),
               vxbind::LuaArgError);
  EXPECT_THROW(set("z", nil(), crate, 1.0, 1, {0, 0, 0}, glm::dmat3(1.0), false, lua("'text'")),
               vxbind::LuaArgError);
  EXPECT_TRUE(object.subModels.empty());
  EXPECT_EQ(changes(), 0u);
}

}  // namespace
