// The client game object: its Lua table, attachments between objects, the dynamic-physics switch
// and decal blockers.
#include <cstdlib>
#include <optional>
#include <string>

#include "ClientGOMTestFixture.h"
#include "scripting/bind/Bind.h"

namespace cgom_test {
namespace {

// Fixture whose object() helper loads each object on the shared leaf face at a position derived
// from its id.
class ClientGameObjectTest : public ClientGOMTest {
 protected:
  // Passing the id as the position argument gives each object its own spot, e.g. object(0x55)
  // loads at at(85.0), so objects in one test never share a position.
  ClientGameObject* object(uint64_t id) { return world.load(id, leaf, at(static_cast<double>(id))); }
};

TEST_F(ClientGameObjectTest, ItsLuaTableCarriesTheElevenFieldsAndNoModelReadsMinusOne) {
  // The trailing 7 is the value that later reads back as objectTypeIndex; no model is attached,
  // which is why modelIndex is expected to be -1.
  ClientGameObject* o = world.load(0x35, leaf, at(1.0), RENDER_TYPE_STATIC, false, 7);
  vxbind::setGlobal(world.environment().state(), "objectTable", o->pushLuaTable());
  // The keys are sorted before joining, so the result does not depend on Lua's table iteration
  // order. t.pos.x == t.pos.x is false only for NaN, so that term checks that pos holds a real
  // number.
  const LuaRef summary = lua(R"(
    local keys = {}
    for key in pairs(objectTable) do keys[#keys + 1] = key end
    table.sort(keys)
    local t = objectTable
    return table.concat(keys, ',') .. '|' .. t.uniqueID .. '|' .. t.objectTypeIndex .. '|' .. t.modelIndex .. '|' ..
        t.scale .. '|' .. t.renderType .. '|' .. t.detailLevel .. '|' .. tostring(t.stored) .. '|' ..
        tostring(t.dynamicPhysics) .. '|' .. tostring(t.pos.x == t.pos.x) .. '|' .. tostring(t.rotation ~= nil))");
  // The uniqueID reads as the id's hex digits ("35" for 0x35). The leaf's level is appended at run
  // time because detailLevel comes from the face the object was loaded on.
  EXPECT_EQ(summary.cast<std::string>(),
            "detailLevel,dynamicPhysics,modelIndex,normalizedPos,objectTypeIndex,pos,renderType,rotation,scale,"
            "stored,uniqueID|35|7|-1|1|1|" + std::to_string(leaf->level) + "|true|false|true|true");
}

TEST_F(ClientGameObjectTest, AttachingTheSameChildUnderItsKeyAgainKeepsTheFirstPlacement) {
  ClientGameObject* parent = object(0x35);
  ClientGameObject* child = object(0x55);
  parent->addChildObjectWithKey(child, "seat", glm::dvec3(1.0, 0.0, 0.0), glm::dmat3(1.0));
  // The second call repeats the same child under the same key with a new offset and rotation. The
  // checks below show it is ignored: the first offset and the identity quaternion (w = 1) remain.
  parent->addChildObjectWithKey(child, "seat", glm::dvec3(5.0, 0.0, 0.0),
                                glm::dmat3(glm::rotate(glm::dmat4(1.0), 1.0, glm::dvec3(0, 1, 0))));
  EXPECT_EQ(parent->children.at("seat").offset, glm::dvec3(1.0, 0.0, 0.0));
  EXPECT_EQ(gom.pendingChildAttachments.at(0x55).offset, glm::dvec3(1.0, 0.0, 0.0));
  EXPECT_EQ(gom.pendingChildAttachments.at(0x55).rotation, glm::dquat(1.0, 0.0, 0.0, 0.0));
  EXPECT_EQ(child->parent, parent);
  EXPECT_EQ(child->keyInParent, "seat");
}

// Replacing a key's child clears the former child's parent but leaves its keyInParent as it was.
// Its pending attachment is dropped, and a detachment mapping its id to the former parent's id is
// queued.
TEST_F(ClientGameObjectTest, ReplacingAKeysChildDetachesTheFormerOneButLeavesItsKey) {
  ClientGameObject* parent = object(0x35);
  ClientGameObject* first = object(0x55);
  ClientGameObject* second = object(0x75);
  parent->addChildObjectWithKey(first, "seat", glm::dvec3(0.0), glm::dmat3(1.0));
  parent->addChildObjectWithKey(second, "seat", glm::dvec3(0.0), glm::dmat3(1.0));
  EXPECT_EQ(first->parent, nullptr);
  EXPECT_EQ(first->keyInParent, "seat");
  EXPECT_EQ(parent->children.at("seat").child, second);
  EXPECT_EQ(gom.pendingChildAttachments.count(0x55), 0u) << "the renderer no longer places it";
  EXPECT_EQ(gom.pendingChildDetachments.at(0x55), 0x35u);
  EXPECT_EQ(gom.pendingChildAttachments.at(0x75).parentID, 0x35u);
}

// Reattaching under a new parent removes the child from the old parent's map. No detachment is
// queued for it; its pending attachment is rewritten to name the new parent and key.
TEST_F(ClientGameObjectTest, MovingAChildToAnotherParentLeavesItOnlyThere) {
  ClientGameObject* a = object(0x35);
  ClientGameObject* b = object(0x55);
  ClientGameObject* child = object(0x75);
  a->addChildObjectWithKey(child, "hand", glm::dvec3(0.0), glm::dmat3(1.0));
  b->addChildObjectWithKey(child, "back", glm::dvec3(2.0), glm::dmat3(1.0));
  EXPECT_TRUE(a->children.empty());
  ASSERT_EQ(b->children.count("back"), 1u);
  EXPECT_EQ(child->parent, b);
  EXPECT_EQ(child->keyInParent, "back");
  EXPECT_EQ(gom.pendingChildDetachments.count(0x75), 0u);
  EXPECT_EQ(gom.pendingChildAttachments.at(0x75).parentID, 0x55u);
  EXPECT_EQ(gom.pendingChildAttachments.at(0x75).key, "back");
  // Moving it between keys of one parent too.
  b->addChildObjectWithKey(child, "head", glm::dvec3(0.0), glm::dmat3(1.0));
  // Moving a child between two keys of the same parent leaves exactly one entry, under the new
  // key.
  EXPECT_EQ(b->children.size(), 1u);
  EXPECT_EQ(child->keyInParent, "head");
}

TEST_F(ClientGameObjectTest, AttachmentsThatWouldFormACycleAreRefused) {
  ClientGameObject* a = object(0x35);
  ClientGameObject* b = object(0x55);
  a->addChildObjectWithKey(b, "b", glm::dvec3(0.0), glm::dmat3(1.0));
  // The queue is cleared here, so an empty queue at the end shows that neither refused call queued
  // anything.
  gom.pendingChildAttachments.clear();
  a->addChildObjectWithKey(a, "self", glm::dvec3(0.0), glm::dmat3(1.0));
  b->addChildObjectWithKey(a, "up", glm::dvec3(0.0), glm::dmat3(1.0));
  // Both refusals, attaching an object to itself and attaching an ancestor under its descendant,
  // log exactly one error each.
  EXPECT_EQ(logLinesContaining("ERROR: addChildObjectWithKey").size(), 2u);
  EXPECT_TRUE(gom.pendingChildAttachments.empty());
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_EQ(a->children.size(), 1u);
  EXPECT_TRUE(b->children.empty());
  // Moving the parent still moves the child, and ends.
  a->setPosAndRotation(at(40.0), glm::dmat3(1.0));
  EXPECT_EQ(b->pos, a->pos);

  // A null child is reported with its own message instead of the cycle error.
  a->addChildObjectWithKey(nullptr, "none", glm::dvec3(0.0), glm::dmat3(1.0));
  EXPECT_EQ(logLinesContaining("nil object in addChildObjectWithKey").size(), 1u);
}

TEST_F(ClientGameObjectTest, DetachingRecordsTheFormerParentAndUnknownKeysDoNothing) {
  ClientGameObject* parent = object(0x35);
  ClientGameObject* child = object(0x55);
  parent->addChildObjectWithKey(child, "seat", glm::dvec3(0.0), glm::dmat3(1.0));
  // An unknown key is a no-op: the existing attachment under "seat" survives.
  parent->removeChildObjectWithKey("other");
  EXPECT_EQ(child->parent, parent);
  parent->removeChildObjectWithKey("seat");
  EXPECT_EQ(child->parent, nullptr);
  EXPECT_TRUE(parent->children.empty());
  EXPECT_EQ(gom.pendingChildAttachments.count(0x55), 0u);
  EXPECT_EQ(gom.pendingChildDetachments.at(0x55), 0x35u);
}

TEST_F(ClientGameObjectTest, RemovingEitherEndOfAnAttachmentLeavesNoDanglingLink) {
  ClientGameObject* parent = object(0x35);
  ClientGameObject* child = object(0x55);
  ClientGameObject* grandchild = object(0x75);
  parent->addChildObjectWithKey(child, "seat", glm::dvec3(0.0), glm::dmat3(1.0));
  child->addChildObjectWithKey(grandchild, "hat", glm::dvec3(0.0), glm::dmat3(1.0));
  // Removing the middle object clears both of its links: the parent's map entry and the
  // grandchild's parent pointer. It also queues a detachment for it from 0x35.
  gom.removeObject(0x55);
  EXPECT_TRUE(parent->children.empty());
  EXPECT_EQ(grandchild->parent, nullptr);
  EXPECT_EQ(gom.pendingChildDetachments.at(0x55), 0x35u);
  gom.removeObject(0x35);
  // Once its former ancestors are removed, the grandchild is still registered with the manager.
  EXPECT_EQ(gom.getObject(0x75), grandchild);
}

TEST_F(ClientGameObjectTest, AMovedParentTakesItsChildrenAlong) {
  ClientGameObject* parent = object(0x35);
  ClientGameObject* child = object(0x55);
  parent->addChildObjectWithKey(child, "seat", glm::dvec3(3.0, 0.0, 0.0), glm::dmat3(1.0));
  const glm::dmat3 turned(glm::rotate(glm::dmat4(1.0), 0.5, glm::normalize(ground)));
  parent->setPosAndRotation(at(20.0), turned);
  // The child takes the parent's position exactly, not the position plus its offset of 3; the
  // rotation is copied as is.
  EXPECT_EQ(child->pos, parent->pos) << "the offset is the renderer's";
  EXPECT_EQ(child->rotation, turned);
}

TEST_F(ClientGameObjectTest, DynamicPhysicsChangesOnlyWhenTheFlagDoes) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = placeWithModel(0x35, model);
  ASSERT_TRUE(o->inRenderer);
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  set.changed = false;
  o->transparentBuild = true;
  // The flag is already false, so this call touches nothing: the instance set stays unchanged and
  // transparentBuild stays set.
  o->setDynamicPhysics(false);
  EXPECT_FALSE(set.changed) << "no removal and no re-add";
  EXPECT_TRUE(o->transparentBuild);

  // Turning the flag on switches the object to the dynamic render type and removes it from its
  // static instance set (count 0). It also fills bakedVertices and clears transparentBuild.
  o->setDynamicPhysics(true);
  EXPECT_EQ(o->renderType, RENDER_TYPE_DYNAMIC);
  EXPECT_FALSE(o->transparentBuild);
  EXPECT_EQ(set.count, 0);
  EXPECT_FALSE(o->bakedVertices.empty());
  o->transparentBuild = true;
  o->setDynamicPhysics(true);
  EXPECT_FALSE(o->transparentBuild) << "cleared even though the flag stays";
}

TEST_F(ClientGameObjectTest, DecalBlockersAreReadFromVectorsAndMarkTheFacesAroundAFinestFace) {
  ASSERT_EQ(leaf->level, finest());
  world.load(0x35, leaf, at(1.0));
  // The third entry is nil, so the read stops there. Only the first two blockers are kept, and the
  // entry after the hole is dropped.
  lua(manager() + ":setDecalBlockers('35', { { pos = vec3(1, 2, 3), radius2 = 0.25 }, { pos = vec3(4, 5, 6), "
                  "radius2 = 1 }, nil, { pos = vec3(7, 8, 9), radius2 = 4 } })");
  ClientGameObject* o = gom.getClientObject(0x35);
  ASSERT_EQ(o->decalBlockers.size(), 2u);
  EXPECT_EQ(o->decalBlockers[1].pos, glm::dvec3(4.0, 5.0, 6.0));
  EXPECT_EQ(o->decalBlockers[1].radius2, 1.0);

  // The expected rebuild set is every face that touches any corner of the leaf, gathered from each
  // corner's face map.
  std::set<uint64_t> around;
  for (TerrainFaceVert* corner : leaf->verts) {
    for (const auto& entry : corner->faces) around.insert(entry.first);
  }
  world.terrainHooks.decalRebuildFaceIDs.clear();
  // Clearing the blockers of an object on the finest level queues decal rebuilds for exactly those
  // surrounding faces.
  lua(manager() + ":setDecalBlockers('35', nil)");
  EXPECT_TRUE(o->decalBlockers.empty());
  EXPECT_EQ(world.terrainHooks.decalRebuildFaceIDs, around);

  // Not on the finest level: nothing to rebuild.
  world.load(0x55, faceOfLevel(finest() - 1), at(2.0));
  world.terrainHooks.decalRebuildFaceIDs.clear();
  lua(manager() + ":setDecalBlockers('55', nil)");
  EXPECT_TRUE(world.terrainHooks.decalRebuildFaceIDs.empty());
}

TEST_F(ClientGameObjectTest, MalformedDecalBlockersRaiseArgumentErrors) {
  world.load(0x35, leaf, at(1.0));
  struct Case {
    const char* blockers;
    const char* error;
  } cases[] = {
      {"{ { pos = { 1, 2, 3 }, radius2 = 1 } }", "vec3 expected"},
      {"{ { pos = 'here', radius2 = 1 } }", "vec3 expected"},
      {"{ { pos = vec3(1, 2, 3) } }", "number expected"},
      {"{ { pos = vec3(1, 2, 3), radius2 = 'far' } }", "number expected"},
      {"{ 5 }", "not a table"},
  };
  // Each call runs inside pcall, so the argument error comes back as "false <message>" instead of
  // aborting the test.
  for (const Case& c : cases) {
    const std::string result =
        lua("local ok, e = pcall(function() " + manager() + ":setDecalBlockers('35', " + c.blockers +
            ") end) return tostring(ok) .. ' ' .. tostring(e)")
            .cast<std::string>();
    EXPECT_NE(result.find("false"), std::string::npos) << c.blockers;
    EXPECT_NE(result.find(c.error), std::string::npos) << c.blockers << ": " << result;
  }
}

// Each object's destructor leaves its parent's list and clears its children's link to it, and the
// manager destroys its objects while the records they update are still there. A reach into an
// object or record already gone seldom shows in a plain process, so the teardown runs in a child
// whose allocator fills every freed block at once (no per-thread cache, freed bytes 0xa5): such a
// reach then follows junk pointers and the child dies instead of exiting with 0. Under the address
// sanitizer its own report ends the child the same way.
TEST(ClientGOMLife, AManagerDestroyedWithAttachedObjectsTouchesNothingGone) {
  // The threadsafe style starts the child as a fresh run of this program, so it reads the
  // environment variable set below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started anew, so it takes glibc's settings from its environment.
  const char* before = std::getenv("GLIBC_TUNABLES");
  // The current value is saved, so the variable can be restored or removed once the check is done.
  const std::optional<std::string> previous = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165", 1), 0);
  // The child exits with 0 only when destroying the manager and its attached objects completes
  // without a crash or a sanitizer report.
  EXPECT_EXIT(
      {
        {
          ClientGOMWorld world;
          const glm::dvec3 direction = oceanDirection(*world.terrain);
          world.viewFrom(direction);
          TerrainFace* leaf = world.leafAt(direction);
          const glm::dvec3 ground = world.surfaceAt(direction);
          ClientGameObject* a = world.load(0x35, leaf, ground);
          ClientGameObject* b = world.load(0x55, leaf, ground);
          ClientGameObject* c = world.load(0x75, leaf, ground);
          ClientGameObject* d = world.load(0x95, leaf, ground);
          // In id order a goes first, below its parent c and above its child d; then b, the parent
          // of c; then c and d, whose parents are gone.
          c->addChildObjectWithKey(a, "x", glm::dvec3(0.0), glm::dmat3(1.0));
          a->addChildObjectWithKey(d, "y", glm::dvec3(0.0), glm::dmat3(1.0));
          b->addChildObjectWithKey(c, "z", glm::dvec3(0.0), glm::dmat3(1.0));
          world.terrain->gameObjectManager = nullptr;
          world.gom.reset();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Restores the parent's environment, so later death tests start children with the original
  // allocator settings.
  if (previous) {
    setenv("GLIBC_TUNABLES", previous->c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace
}  // namespace cgom_test
