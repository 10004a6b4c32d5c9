// The path graph of a running server world: the object manager tells the world's path creator of
// objects that are created, enter or leave physics, change type and are removed, and objects made
// through the manager's scripts change the graph of a region of the world's terrain loaded to its
// finest level: a bridge over a dug ditch, a wall and a passable fence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "PathTestSupport.h"
#include "ServerGOMTestSupport.h"
#include "scripting/VXLuaRef.h"
#include "server/PathCreator.h"
#include "server/ServerTerrainRecords.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

using pathunits::u;
constexpr uint64_t kRegionAnchorID = 0x7e0;
// What a passable fence raises the edges across it to: above every terrain index.
constexpr int kFencePassIndex = 7;

// The world's "server/pathCreator": the game's step difficulties are left as they are; the
// tests' object types get physics sets (every test type blocks paths, walls and bridges carry
// walkers, roads join farther) and the fence is passable.
const char* const kPathCreatorModule = R"(
  local m = {}
  function m:setBridge(bridge)
    self.bridge = bridge
    local physics = vxrequire('common/physics')
    physics:setObjectTypesForPhysicsSet(1, { 10, 11, 12, 13, 14, 15 })
    physics:setObjectTypesForPhysicsSet(2, { 10, 11 })
    physics:setObjectTypesForPhysicsSet(3, { 15 })
    bridge:setPathColliderPhysicsSet(1)
    bridge:setWalkablePhysicsSet(2)
    bridge:setRoadObjectsPhysicsSet(3)
    bridge:setPathDifficultyIndexesByObjectType({ [11] = 2 }, { [12] = 7 })
  end
  return m
)";

std::string luaMat3(const glm::dmat3& m) {
  std::string text = "vxrequire('common/vxm').mat3(";
  for (int column = 0; column < 3; ++column) {
    for (int row = 0; row < 3; ++row) {
      char number[40];
      std::snprintf(number, sizeof number, "%.17g", m[column][row]);
      text += number;
      text += column == 2 && row == 2 ? ")" : ", ";
    }
  }
  return text;
}

// One directed edge of the live terrain graph, between two terrain nodes.
struct TerrainEdge {
  uint64_t from = 0;  // search keys (pathVertKey, pathFaceKey)
  uint64_t to = 0;
  glm::dvec3 a{0.0};
  glm::dvec3 b{0.0};
  uint8_t difficultyIndex = 0;
};

class PathServerObjects : public testing::Test {
 protected:
  PathServerObjects()
      : w(std::vector<std::pair<std::string, std::string>>{{"server/pathCreator", kPathCreatorModule}}) {}

  void SetUp() override {
    creator = w.world().pathCreator.get();
    ASSERT_NE(creator, nullptr);
    w.tick();  // the planet splits to level 5
    land = landDirection(w.terrain());
    // A level-19 face and its neighbours held at the finest level.
    TerrainAnchor anchor;
    anchor.faceID = faceIDForDirectionAtLevel(land, 19);
    anchor.type = 2;
    anchor.subdivisionLevel = static_cast<uint8_t>(levels() - 1);
    ASSERT_TRUE(w.terrain().applyAnchor(kRegionAnchorID, anchor));
    w.tick(2);
    ASSERT_EQ(leaf(land)->level, levels() - 1);
  }

  int levels() const { return creator->levels; }
  ServerTerrain& terrain() { return w.terrain(); }
  TerrainFace* leaf(const glm::dvec3& p) { return terrain().loadedLeafForDirection(glm::normalize(p)); }
  glm::dvec3 ground(const glm::dvec3& p) { return terrain().getLoadedTerrainPointAtPoint(glm::normalize(p)); }

  // gom:createGameObject for a static object with colliders (not in physics until it has a model).
  uint64_t create(uint32_t type, const glm::dvec3& pos, const glm::dmat3& rotation) {
    const std::string id = w.eval("gom:createGameObject({ objectTypeIndex = " + std::to_string(type) +
                                  ", addLevel = 20, renderType = 1, hasPhysics = true, pos = " + luaVec3(pos) +
                                  ", rotation = " + luaMat3(rotation) + " }) or '0'");
    return std::stoull(id, nullptr, 16);
  }
  // gom:setModelIndex with a model of "common/model": the object enters physics.
  void giveModel(uint64_t id, const std::string& model) {
    w.run("gom:setModelIndex('" + uniqueIDToString(id) + "', vxrequire('common/model'):modelIndexForName('" +
          model + "'))");
  }
  uint64_t place(uint32_t type, const std::string& model, const glm::dvec3& pos, const glm::dmat3& rotation) {
    const uint64_t id = create(type, pos, rotation);
    giveModel(id, model);
    return id;
  }
  // Two ticks: both graph copies take what changed.
  void settle() { w.tick(2); }

  bool registeredAnywhere(uint64_t id) {
    for (const auto& [face, objects] : creator->objectsNearFace) {
      for (const PathObject* object : objects) {
        if (object->object->uniqueID == id) return true;
      }
    }
    return false;
  }

  std::vector<TerrainEdge> terrainEdges() {
    std::vector<TerrainEdge> edges;
    auto add = [&](uint64_t from, const glm::dvec3& a, const PathConnections& connections) {
      for (const auto& [id, edge] : connections.verts) {
        edges.push_back({from, pathVertKey(id), a, edge.pos, edge.difficultyIndex});
      }
      for (const auto& [id, edge] : connections.faces) {
        edges.push_back({from, pathFaceKey(id), a, edge.pos, edge.difficultyIndex});
      }
    };
    for (const auto& [id, connections] : creator->vertConnections) {
      if (const TerrainFaceVert* vert = terrain().getVert(id)) {
        add(pathVertKey(id), PathCreator::nodePosition(vert), connections);
      }
    }
    for (const auto& [id, connections] : creator->faceConnections) {
      if (const TerrainFace* face = terrain().getFaceWithID(id)) {
        add(pathFaceKey(id), PathCreator::nodePosition(face), connections);
      }
    }
    return edges;
  }

  GOMWorld w;
  PathCreator* creator = nullptr;
  glm::dvec3 land{0.0};
};

// ---- The object manager's calls ------------------------------------------------------------------

TEST_F(PathServerObjects, CreationPhysicsTypeChangesAndRemovalReachThePathCreator) {
  const glm::dvec3 where = ground(land);
  TerrainFace* current = leaf(where);
  ASSERT_FALSE(creator->faceConnections.at(current->uniqueID).empty());
  for (PathGraphChanges& record : creator->graphChanges) record.changedFaces.clear();

  // Created without a model: not in physics. Every face that gains the id is marked changed, the
  // finest one is cut and waits.
  const uint64_t id = create(kWallType, where, PathWorld::upright(where));
  ASSERT_NE(id, 0u);
  ServerGameObject* object = w.object(id);
  ASSERT_EQ(object->currentFace, current);
  for (TerrainFace* face = current; face && face->level >= 13; face = face->parent) {
    SCOPED_TRACE(face->level);
    EXPECT_TRUE(face->objectIDs->count(id));
    for (const PathGraphChanges& record : creator->graphChanges) EXPECT_TRUE(record.changedFaces.count(face));
    if (face == object->ownerFace) break;
  }
  EXPECT_TRUE(creator->faceConnections.at(current->uniqueID).empty());
  EXPECT_FALSE(creator->facesToReconnect.count(current->uniqueID));
  EXPECT_EQ(creator->pathObjectFor(id), nullptr);

  // A model puts it into physics: registered around its face, which is queued again.
  giveModel(id, "stoneWall");
  ASSERT_TRUE(object->inPhysics);
  ASSERT_NE(creator->pathObjectFor(id), nullptr);
  EXPECT_EQ(creator->pathObjectFor(id)->object, object);
  EXPECT_TRUE(registeredAnywhere(id));
  EXPECT_TRUE(creator->facesToReconnect.count(current->uniqueID));
  settle();
  EXPECT_TRUE(creator->facesToReconnect.empty());
  EXPECT_FALSE(creator->faceConnections.at(current->uniqueID).empty());

  // A type outside the path colliders takes it out; its own type brings it back.
  w.run("gom:changeObjectType('" + uniqueIDToString(id) + "', 20)");
  EXPECT_EQ(creator->pathObjectFor(id), nullptr);
  EXPECT_FALSE(registeredAnywhere(id));
  w.run("gom:changeObjectType('" + uniqueIDToString(id) + "', " + std::to_string(kWallType) + ")");
  ASSERT_NE(creator->pathObjectFor(id), nullptr);
  EXPECT_TRUE(registeredAnywhere(id));
  settle();

  // Removal: the path creator has let go of the object before the scripts hear of the unloading,
  // and the faces that lose the id are marked changed.
  lua_State* L = w.lua().state();
  lua_pushlightuserdata(L, creator);
  lua_pushcclosure(
      L,
      [](lua_State* state) -> int {
        auto* pathCreator = static_cast<PathCreator*>(lua_touserdata(state, lua_upvalueindex(1)));
        const uint64_t objectID = std::stoull(lua_tostring(state, 1), nullptr, 16);
        lua_pushboolean(state, pathCreator->pathObjectFor(objectID) == nullptr ? 1 : 0);
        return 1;
      },
      1);
  lua_setglobal(L, "pathCreatorForgot");
  w.run(R"(
    local serverGOM = vxrequire('server/serverGOM')
    local unloaded = serverGOM.gameObjectWillBeUnloaded
    serverGOM.gameObjectWillBeUnloaded = function(self, objectID)
      forgottenWhenUnloaded = pathCreatorForgot(objectID)
      return unloaded(self, objectID)
    end)");
  for (PathGraphChanges& record : creator->graphChanges) record.changedFaces.clear();
  w.run("gom:removeGameObject('" + uniqueIDToString(id) + "')");
  EXPECT_EQ(w.eval("tostring(forgottenWhenUnloaded)"), "true");
  EXPECT_FALSE(registeredAnywhere(id));
  EXPECT_FALSE(current->objectIDs->count(id));
  for (const PathGraphChanges& record : creator->graphChanges) EXPECT_TRUE(record.changedFaces.count(current));
  EXPECT_TRUE(creator->facesToReconnect.count(current->uniqueID));
  settle();
  EXPECT_EQ(w.object(id), nullptr);
  for (const auto& copy : creator->graphs) EXPECT_FALSE(copy->objects.count(id));
}

TEST_F(PathServerObjects, AnObjectLeavingPhysicsOrUnloadedWithItsFaceLeavesTheGraph) {
  const glm::dvec3 where = ground(land);
  const uint64_t bridge = place(kBridgeType, "bridge", where, PathWorld::upright(where));
  settle();
  ASSERT_NE(creator->pathObjectFor(bridge), nullptr);
  for (const auto& copy : creator->graphs) ASSERT_TRUE(copy->objects.count(bridge));

  // Without a model the object leaves physics, and the graph; with one it is back.
  w.run("gom:setModelIndex('" + uniqueIDToString(bridge) + "', -1)");
  ASSERT_FALSE(w.object(bridge)->inPhysics);
  EXPECT_EQ(creator->pathObjectFor(bridge), nullptr);
  EXPECT_FALSE(registeredAnywhere(bridge));
  settle();
  for (const auto& copy : creator->graphs) EXPECT_FALSE(copy->objects.count(bridge));
  giveModel(bridge, "bridge");
  ASSERT_NE(creator->pathObjectFor(bridge), nullptr);
  settle();
  for (const auto& copy : creator->graphs) EXPECT_TRUE(copy->objects.count(bridge));

  // Unloaded as with its face (the manager's removal, no script asked): nothing of it stays.
  w.gom().removeObject(bridge);
  EXPECT_EQ(w.object(bridge), nullptr);
  EXPECT_EQ(creator->pathObjectFor(bridge), nullptr);
  EXPECT_FALSE(registeredAnywhere(bridge));
  for (const PathGraphChanges& record : creator->graphChanges) {
    for (const PathObject* changed : record.changedObjects) EXPECT_NE(changed->object->uniqueID, bridge);
    EXPECT_TRUE(record.removedObjectIds.count(bridge));
  }
  settle();
  for (const auto& copy : creator->graphs) EXPECT_FALSE(copy->objects.count(bridge));
}

TEST_F(PathServerObjects, AnObjectWhoseUnloadingBeganGetsNoBodiesOrPathEntryAgain) {
  const glm::dvec3 where = ground(land);
  const glm::dvec3 up = glm::normalize(where);
  Physics& physics = *w.world().physics;
  const std::string wallModel = "vxrequire('common/model'):modelIndexForName('stoneWall')";
  struct Case {
    const char* name;
    std::string afterRemoval;   // run in the same call as "removeGameObject", `id` set
    std::string whileUnloading; // run by "gameObjectWillBeUnloaded" of a removal with the face
  };
  const Case cases[] = {
      {"a new model", "gom:setModelIndex(id, " + wallModel + ")", ""},
      {"dynamic physics", "gom:setDynamicPhysics(id, true)", ""},
      {"a type change", "gom:changeObjectType(id, " + std::to_string(kBridgeType) + ")", ""},
      {"a move", "gom:updateMatrix(id, " + luaVec3(where * 1.0000001) + ", " +
                     luaMat3(PathWorld::upright(where)) + ")", ""},
      {"a model set while the scripts hear of the unloading", "",
       "gom:setModelIndex(objectID, " + wallModel + "); gom:setDynamicPhysics(objectID, true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = place(kWallType, "stoneWall", where, PathWorld::upright(where));
    settle();
    const std::string hex = uniqueIDToString(id);
    // The wall is hit from above before anything happens to it.
    const PhysicsRayTestResult before = physics.rayTest(where + up * (20.0 * u), where - up * u, std::nullopt, 0);
    ASSERT_TRUE(before.hitObject);
    ASSERT_EQ(before.objectID, id);

    if (c.whileUnloading.empty()) {
      w.run("local id = '" + hex + "'; gom:removeGameObject(id); " + c.afterRemoval);
      EXPECT_FALSE(physics.objectRecords.count(id));
      EXPECT_EQ(creator->pathObjectFor(id), nullptr);
      EXPECT_FALSE(registeredAnywhere(id));
      w.gom().flushChanges();
    } else {
      w.run(R"(
        local serverGOM = vxrequire('server/serverGOM')
        unloadedBefore = unloadedBefore or serverGOM.gameObjectWillBeUnloaded
        serverGOM.gameObjectWillBeUnloaded = function(self, objectID)
          )" + c.whileUnloading + R"(
          return unloadedBefore(self, objectID)
        end)");
      w.gom().removeObject(id);
      w.run("vxrequire('server/serverGOM').gameObjectWillBeUnloaded = unloadedBefore");
    }
    EXPECT_EQ(w.object(id), nullptr);
    EXPECT_FALSE(physics.objectRecords.count(id));
    EXPECT_EQ(creator->pathObjectFor(id), nullptr);
    EXPECT_FALSE(registeredAnywhere(id));
    const PhysicsRayTestResult after = physics.rayTest(where + up * (20.0 * u), where - up * u, std::nullopt, 0);
    EXPECT_FALSE(after.hitObject && after.objectID == id);
    // The path creator's next rounds find nothing of it (freed memory would be read here).
    settle();
    for (const auto& copy : creator->graphs) EXPECT_FALSE(copy->objects.count(id));
  }
}

TEST_F(PathServerObjects, WithoutAPathCreatorTheManagerCallsNothing) {
  const glm::dvec3 where = ground(land);
  w.world().pathCreator.reset();
  EXPECT_EQ(w.gom().pathCreator, nullptr);
  EXPECT_EQ(terrain().pathHooks, nullptr);

  const uint64_t id = place(kWallType, "stoneWall", where, PathWorld::upright(where));
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(w.object(id)->inPhysics);
  w.run("gom:changeObjectType('" + uniqueIDToString(id) + "', 20)");
  w.run("gom:removeGameObject('" + uniqueIDToString(id) + "')");
  w.gom().flushChanges();
  EXPECT_EQ(w.object(id), nullptr);

  // A path creator made now seeds itself from the objects there are.
  const uint64_t kept = place(kWallType, "stoneWall", where, PathWorld::upright(where));
  w.world().pathCreator = std::make_unique<PathCreator>(&w.lua(), w.h.worldFolder("logs"), &terrain(),
                                                        &w.gom(), w.world().physics.get());
  creator = w.world().pathCreator.get();
  EXPECT_EQ(w.gom().pathCreator, creator);
  ASSERT_NE(creator->pathObjectFor(kept), nullptr);
  EXPECT_EQ(creator->pathObjectFor(id), nullptr);
}

// ---- Objects in the graph --------------------------------------------------------------------------

// A point in the frame of an object standing at `pos` turned by `rotation`, in u.
glm::dvec3 local(const glm::dvec3& pos, const glm::dmat3& rotation, const glm::dvec3& p) {
  return glm::transpose(rotation) * (p - pos) / u;
}

TEST_F(PathServerObjects, ABridgeOverADitchJoinsTheTerrainOnBothSides) {
  const glm::dvec3 centre = ground(land);
  const glm::dmat3 frame = PathWorld::upright(land);
  // The ditch: every loaded vertex within 4.5 units of the middle along the bridge (whose deck is
  // 12 long) and 3.5 across, dug three steps (three units) deep.
  std::vector<TerrainFaceVert*> ditch;
  for (auto& [id, vert] : terrain().verts) {
    const glm::dvec3 p = local(centre, frame, vert.pos);
    if (std::fabs(p.x) < 4.5 && std::fabs(p.z) < 3.5) ditch.push_back(&vert);
  }
  ASSERT_GE(ditch.size(), 2u);
  std::map<VertID, double> altitudeBefore;
  for (TerrainFaceVert* vert : ditch) altitudeBefore[vert->uniqueID] = vert->altitude;
  for (const auto& [id, altitude] : altitudeBefore) {
    for (int step = 0; step < 3; ++step) terrain().digVertex(id);
  }
  settle();
  for (const auto& [id, altitude] : altitudeBefore) {
    ASSERT_NE(terrain().getVert(id), nullptr);
    EXPECT_NEAR(terrain().getVert(id)->altitude, altitude - 3.0 * u, 0.01 * u);
  }

  // The deck lies where the ground was.
  const uint64_t bridge = place(kBridgeType, "bridge", centre, frame);
  settle();
  const PathObject* nodes = creator->pathObjectFor(bridge);
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->pathNodes.size(), 10u);
  const PathGraph& graph = *creator->graphs[static_cast<size_t>(creator->currentGraphIndex)];
  ASSERT_TRUE(graph.objects.count(bridge));
  const PathObjectNodes& bridgeNodes = graph.objects.at(bridge);

  // The walk nodes stay on the deck, high above the middle of the ditch.
  for (size_t i = 0; i < 8; ++i) {
    const glm::dvec3 p = local(centre, frame, nodes->pathNodes[i].pos);
    EXPECT_NEAR(p.y, 0.2, 0.05) << i;
    if (std::fabs(p.x) < 1.0) {
      EXPECT_FALSE(nodes->pathNodes[i].closeToGround) << i;
    }
  }

  // The terrain nodes the bridge's nodes reach, by side, and every edge the other way too.
  std::set<uint64_t> westOfDitch;
  std::set<uint64_t> eastOfDitch;
  for (const auto& [index, connections] : bridgeNodes.nodes) {
    auto note = [&](uint64_t key, const PathEdge& edge) {
      const double x = local(centre, frame, edge.pos).x;
      EXPECT_GT(std::fabs(x), 4.5) << "node " << index << " is joined into the ditch";
      (x < 0.0 ? westOfDitch : eastOfDitch).insert(key);
    };
    for (const auto& [id, edge] : connections.verts) {
      EXPECT_FALSE(altitudeBefore.count(id)) << "node " << index << " is joined to a dug vertex";
      note(pathVertKey(id), edge);
      ASSERT_TRUE(graph.verts.count(id));
      EXPECT_TRUE(graph.verts.at(id).connections.objects.count(bridge));
    }
    for (const auto& [id, edge] : connections.faces) {
      note(pathFaceKey(id), edge);
      ASSERT_TRUE(graph.faces.count(id));
      EXPECT_TRUE(graph.faces.at(id).connections.objects.count(bridge));
    }
  }
  EXPECT_FALSE(westOfDitch.empty());
  EXPECT_FALSE(eastOfDitch.empty());

  // Along the bridge's own nodes, either end reaches the other.
  auto reachable = [&](int32_t start) {
    std::set<int32_t> seen{start};
    std::vector<int32_t> open{start};
    while (!open.empty()) {
      const int32_t at = open.back();
      open.pop_back();
      auto node = bridgeNodes.nodes.find(at);
      if (node == bridgeNodes.nodes.end()) continue;
      auto own = node->second.objects.find(bridge);
      if (own == node->second.objects.end()) continue;
      for (const auto& [next, edge] : own->second) {
        if (seen.insert(next).second) open.push_back(next);
      }
    }
    return seen;
  };
  // Nodes 8 and 9 are the path nodes beyond the ends (x = -6.75 and 6.75).
  EXPECT_TRUE(reachable(8).count(9));
  EXPECT_TRUE(reachable(9).count(8));
}

// Edges of the live terrain graph that cross the object (between its ends, with the crossing
// within the object's height), and those that stay well away from it; keys and difficulty.
struct EdgesAround {
  std::map<std::pair<uint64_t, uint64_t>, uint8_t> across;
  std::map<std::pair<uint64_t, uint64_t>, uint8_t> away;
};

EdgesAround edgesAround(const std::vector<TerrainEdge>& edges, const glm::dvec3& pos, const glm::dmat3& rotation,
                        double halfLength, double height) {
  EdgesAround result;
  for (const TerrainEdge& edge : edges) {
    const glm::dvec3 a = local(pos, rotation, edge.a);
    const glm::dvec3 b = local(pos, rotation, edge.b);
    const auto key = std::make_pair(edge.from, edge.to);
    if (a.z * b.z < 0.0) {
      const double t = a.z / (a.z - b.z);
      const glm::dvec3 at = a + (b - a) * t;
      if (std::fabs(at.x) < halfLength - 0.5 && at.y > -0.5 && at.y < height - 0.3) {
        result.across[key] = edge.difficultyIndex;
        continue;
      }
    }
    const bool sameSideAcross = a.z * b.z > 0.0 && std::min(std::fabs(a.z), std::fabs(b.z)) > 1.5;
    const bool beyondAnEnd = a.x * b.x > 0.0 && std::min(std::fabs(a.x), std::fabs(b.x)) > halfLength + 1.5;
    if (sameSideAcross || beyondAnEnd) result.away[key] = edge.difficultyIndex;
  }
  return result;
}

TEST_F(PathServerObjects, AWallCutsTheEdgesAcrossItAndAPassableFenceRaisesTheirDifficulty) {
  struct BarrierCase {
    const char* model;
    uint32_t type;
    double halfLength;  // u
    double height;
    bool passable;
  };
  const glm::dvec3 pos = ground(land);
  for (const BarrierCase c : {BarrierCase{"stoneWall", kWallType, 3.0, 3.0, false},
                              BarrierCase{"fence", kFenceType, 3.0, 1.0, true}}) {
    SCOPED_TRACE(c.model);
    // Turned so that the barrier lies across the edges of the faces under it.
    const glm::dmat3 rotation = PathWorld::upright(land, 0.3);
    const EdgesAround before = edgesAround(terrainEdges(), pos, rotation, c.halfLength, c.height);
    ASSERT_FALSE(before.across.empty());
    ASSERT_FALSE(before.away.empty());

    const uint64_t id = place(c.type, c.model, pos, rotation);
    settle();
    const std::vector<TerrainEdge> edges = terrainEdges();
    std::map<std::pair<uint64_t, uint64_t>, uint8_t> present;
    for (const TerrainEdge& edge : edges) present[{edge.from, edge.to}] = edge.difficultyIndex;

    for (const auto& [key, difficulty] : before.across) {
      SCOPED_TRACE(testing::Message() << std::hex << key.first << " -> " << key.second);
      if (c.passable) {
        ASSERT_TRUE(present.count(key));
        EXPECT_EQ(present.at(key), kFencePassIndex);
      } else {
        EXPECT_FALSE(present.count(key));
      }
    }
    // Edges that keep away from it are as they were.
    for (const auto& [key, difficulty] : before.away) {
      SCOPED_TRACE(testing::Message() << std::hex << key.first << " -> " << key.second);
      ASSERT_TRUE(present.count(key));
      EXPECT_EQ(present.at(key), difficulty);
    }
    // The copy handed to searches says the same.
    const PathGraph& graph = *creator->graphs[static_cast<size_t>(creator->currentGraphIndex)];
    for (const auto& [key, difficulty] : before.across) {
      if (key.first >= kPathFaceKeyBase || key.second >= kPathFaceKeyBase) continue;
      const auto& verts = graph.verts.at(key.first).connections.verts;
      EXPECT_EQ(verts.count(key.second), c.passable ? 1u : 0u);
    }

    // Gone again, the edges come back as they were.
    w.run("gom:removeGameObject('" + uniqueIDToString(id) + "')");
    settle();
    const EdgesAround after = edgesAround(terrainEdges(), pos, rotation, c.halfLength, c.height);
    EXPECT_EQ(after.across, before.across);
    EXPECT_EQ(after.away, before.away);
  }
}

// ---- A long run -------------------------------------------------------------------------------------------

TEST_F(PathServerObjects, AWalkingRegionWithObjectsMadeAndRemovedLeavesNothingBehind) {
  const int steps = std::getenv("PELMORA_LONG_TESTS") ? 600 : 60;
  // The region walks back and forth along a great circle, a level-19 face per tick, so that every
  // tick splits faces ahead and merges faces behind; objects left behind go with their faces.
  const glm::dvec3 axis = glm::normalize(glm::cross(land, glm::dvec3(0.0, 0.0, 1.0)));
  const glm::dmat3 step(glm::rotate(glm::dmat4(1.0), 2.2e-6, axis));
  std::vector<glm::dvec3> there{land};
  for (int i = 1; i < 30; ++i) there.push_back(glm::normalize(step * there.back()));

  struct Kind {
    uint32_t type;
    const char* model;
  };
  const Kind kinds[] = {{kWallType, "stoneWall"}, {kBridgeType, "bridge"}, {kFenceType, "fence"},
                        {kPostType, "post"}, {kOtherType, "crate"}};
  std::deque<uint64_t> made;
  std::set<uint64_t> unloadedWithTheirFaces;
  auto loaded = [&](uint64_t id) -> GameObject* { return w.gom().getObject(id); };
  for (int i = 0; i < steps; ++i) {
    const int leg = i % 58;
    const glm::dvec3 here = there[static_cast<size_t>(leg < 29 ? leg : 58 - leg)];
    TerrainAnchor anchor;
    anchor.faceID = faceIDForDirectionAtLevel(here, 19);
    anchor.type = 2;
    anchor.subdivisionLevel = static_cast<uint8_t>(levels() - 1);
    ASSERT_TRUE(terrain().applyAnchor(kRegionAnchorID, anchor));

    if (i % 2 == 0) {
      const Kind& kind = kinds[(i / 2) % 5];
      const glm::dmat3 frame = PathWorld::upright(here, 0.3 * i);
      const glm::dvec3 p = ground(here) + frame[0] * (((i % 7) - 3.0) * u) + frame[2] * (((i % 5) - 2.0) * u);
      const uint64_t id = place(kind.type, kind.model, ground(p), frame);
      ASSERT_NE(id, 0u);
      made.push_back(id);
    }
    while (made.size() > 6) {
      if (w.object(made.front())) {
        w.run("gom:removeGameObject('" + uniqueIDToString(made.front()) + "')");
      } else {
        unloadedWithTheirFaces.insert(made.front());
      }
      made.pop_front();
    }
    if (i % 9 == 4) {
      // A type change in or out of the path colliders.
      const uint64_t id = made.back();
      w.run("gom:changeObjectType('" + uniqueIDToString(id) + "', " + std::to_string(i % 2 ? kOtherType : kWallType) + ")");
    }
    // Checked before the records are used.
    expectNoDanglingPointers(terrain(), *creator, loaded);
    if (HasFatalFailure()) return;
    // Now and then the world is paused for a tick: the records only gather.
    w.world().setSpeedMultiplier(i % 5 == 3 ? 0.0 : 1.0, 1);
    w.tick();
    expectNoDanglingPointers(terrain(), *creator, loaded);
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(unloadedWithTheirFaces.empty());

  w.world().setSpeedMultiplier(1.0, 1);
  settle();
  expectCopiesHoldWhatIsLoaded(terrain(), *creator);
}

}  // namespace
}  // namespace server_test
