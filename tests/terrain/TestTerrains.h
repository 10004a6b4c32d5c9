#pragma once
// Terrains for tests that play the part of the server's and the client's subclasses:
//
// - TestServerTerrain: coarsest pass level 5; a face's target is its `anchorLevel`, or the
//   coarsest pass level when that is 0, and a face whose level differs from its target marks its
//   level dirty; a level needs an update when it is dirty (the flag is cleared). Anchor levels
//   come from a function of the face that the test sets (`setAnchorLevels`), applied to every
//   loaded face and to each new face.
// - TestClientTerrain: coarsest pass level 3; a face's target comes from the squared distance
//   between the viewer and the face's normalised centre (plus the viewer's squared altitude),
//   compared with `levelDistanceSquared`, and is stored in `lodDistance`; a level needs an update
//   when it is dirty or the viewer has moved more than 2^(levels - level) * 2^-21 since its last
//   pass.
//
// Both give the vertices of a season step their types for the season of their hemisphere, take
// fill offsets and vertex modifications from a map (`storedVerts`, applied when a midpoint is
// created), report every hook to a HookRecorder when one is attached, and tick as their owners
// do: `update`, then `purgeRemovedVerts`.
//
// TestTerrainWorld builds what `init` needs (Lua environment with the resource scripts, native
// libraries, material table, the pre-generation cache file of the seed) and initialises terrains.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "PlanetTestSupport.h"
#include "scripting/bind/LuaRef.h"
#include "terrain/Terrain.h"

namespace terrain_test {

// --- Recording hooks ----------------------------------------------------------------------------

struct HookEvent {
  std::string hook;  // e.g. "faceWasCreated", "gom.faceWillBeRemoved", "seasonTransitionStep"
  uint64_t id = 0;   // face or vertex ID, or the step

  bool operator==(const HookEvent& other) const = default;
};
std::ostream& operator<<(std::ostream& out, const HookEvent& event);

class HookRecorder {
 public:
  // Records the hook unless it is a normal change and those are not wanted (they are many).
  void record(const char* hook, uint64_t id);
  void clear() { events.clear(); }
  // The events whose hook is one of `hooks`, in order.
  std::vector<HookEvent> only(const std::set<std::string>& hooks) const;
  size_t count(const std::string& hook) const;

  std::vector<HookEvent> events;
  bool recordNormalChanges = false;
  // Called at every recorded face or vertex hook, before it is recorded (null when absent).
  std::function<void(const char* hook, TerrainFace* face)> onFaceHook;
  std::function<void(const char* hook, TerrainFaceVert* vert)> onVertHook;
};

// The object manager's side of the face hooks: records them (as "gom.faceWasCreated" and
// "gom.faceWillBeRemoved") and counts the faces it was told about.
class TestObjectManager : public TerrainObjectManagerHooks {
 public:
  explicit TestObjectManager(HookRecorder* recorder = nullptr) : recorder_(recorder) {}
  void faceWasCreated(TerrainFace* face) override;
  void faceWillBeRemoved(TerrainFace* face) override;

  // Faces created minus faces removed: the faces it believes to exist below the base faces.
  int64_t liveFaces = 0;

 private:
  HookRecorder* recorder_;
};

// --- The test terrains -------------------------------------------------------------------------

// A vertex's stored modifications, as the owner of a world keeps them.
struct StoredVert {
  int32_t fillOffset = 0;  // fills minus digs; only the low 16 bits are handed on
  std::set<int32_t> modifications;
  int32_t fillObjectType = 0;
  // The vertex's script states, when it has them (values of the terrain's Lua state).
  std::shared_ptr<LuaRef> privateState;
  std::shared_ptr<LuaRef> sharedState;
};

class TestTerrain : public Terrain {
 public:
  TestTerrain(int32_t seed, int32_t levels) : Terrain(seed, levels) {}

  // One tick of the owning thread.
  void tick(double worldTime = 0.0) {
    update(1.0 / 60.0, worldTime, 1.0);
    purgeRemovedVerts();
  }

  int32_t getFillOffsetForVert(VertID id) override;
  // Applies the stored record of the vertex (offset, modifications, fill object type, script
  // states in place of its own) and makes its data again; without a record nothing happens.
  void vertWasCreated(TerrainFaceVert* vert) override;
  // The vertices of the step get their types for the season of their hemisphere.
  void seasonTransitionStep(int step) override;

  void faceWillSubdivide(TerrainFace* face) override;
  void faceWasMerged(TerrainFace* face) override;
  void faceDataChanged(TerrainFace* face) override;
  void faceNormalsChanged(TerrainFace* face) override;
  void faceWasCreated(TerrainFace* face) override;
  void faceWillBeRemoved(TerrainFace* face) override;
  void vertWillBeRemoved(TerrainFaceVert* vert) override;

  HookRecorder* recorder = nullptr;
  std::map<VertID, StoredVert> storedVerts;

 protected:
  void recordFace(const char* hook, TerrainFace* face);
  void recordVert(const char* hook, TerrainFaceVert* vert);
};

class TestServerTerrain : public TestTerrain {
 public:
  explicit TestServerTerrain(int32_t seed, int32_t levels = 22) : TestTerrain(seed, levels) {
    firstUpdateLevel = 5;
  }

  void updateTargetLevelForFace(TerrainFace* face) override;
  bool levelNeedsUpdate(int level) override;
  void faceWasCreated(TerrainFace* face) override;

  // The anchor level of every loaded face and of each face created later; null for none. Marks
  // the levels of the faces whose anchor level changed dirty, so the next tick follows.
  void setAnchorLevels(std::function<int(const TerrainFace&)> anchorLevelFor);

 private:
  std::function<int(const TerrainFace&)> anchorLevelFor_;
};

class TestClientTerrain : public TestTerrain {
 public:
  explicit TestClientTerrain(int32_t seed, int32_t levels = 22) : TestTerrain(seed, levels) {
    firstUpdateLevel = 3;
  }

  void updateTargetLevelForFace(TerrainFace* face) override;
  bool levelNeedsUpdate(int level) override;

  // The viewer's position in planet radii (its length minus 1 is its altitude).
  void setViewer(const glm::dvec3& position);

  double detailDistanceFactorSquared = 1.0;

 private:
  glm::dvec3 viewerPosition_{0.0, 1.0, 0.0};
  glm::dvec3 viewerDirection_{0.0, 1.0, 0.0};
  double altitudeSquared_ = 0.0;
  std::array<glm::dvec3, kTerrainMaxLevels> levelUpdatePositions_{};
};

// --- Driving the server terrain ---------------------------------------------------------------

// Anchor levels of `level` for the faces within `radius` (chord length on the unit sphere) of
// the direction, 0 elsewhere.
std::function<int(const TerrainFace&)> anchorsAroundPoint(const glm::dvec3& direction, int level,
                                                          double radius);
// Anchors every face at `level` and ticks once: the whole planet is split to that level.
void subdivideEverywhereToLevel(TestServerTerrain& terrain, int level, double worldTime = 0.0);
// Anchors at `level` the faces within `radius` (chord length on the unit sphere) of the
// direction, and ticks once; faces elsewhere follow the coarsest pass level.
void subdivideAroundPoint(TestServerTerrain& terrain, const glm::dvec3& direction, int level,
                          double radius, double worldTime = 0.0);
// Removes every anchor and ticks once: the tree goes back to the coarsest pass level.
void removeAnchors(TestServerTerrain& terrain, double worldTime = 0.0);

// --- A world to initialise terrains in ------------------------------------------------------

class TestTerrainWorld {
 public:
  explicit TestTerrainWorld(int32_t seed);

  // Initialises the terrain (made with this world's seed) at the world time with the year speed.
  void init(Terrain& terrain, double worldTime = 0.0, double yearSpeed = 0.0);

  int32_t seed;
  planet_test::World world;

 private:
  std::string player_;
  // One callback table per initialised terrain; each outlives its terrain's generator.
  std::vector<std::unique_ptr<NativeCallbackTable>> tables_;
};

// --- Checking a tree ----------------------------------------------------------------------------

struct TreeCounts {
  size_t leafFaces = 0;
  size_t loadedFaces = 0;
  size_t verts = 0;
  int deepestLevel = 0;
};
TreeCounts countTree(const Terrain& terrain);

// Every consistency rule of the loaded tree; returns the first broken one ("" when all hold):
// faces reachable from the base faces are exactly those of the level maps, with the right IDs,
// levels and parents; each vertex's faces are exactly the leaves that have it as a corner (the
// base faces excepted before the first split); edge midpoints are linked both ways with their
// edge parents; the leaves close up: every leaf edge is matched, on the other side, by one leaf
// edge running the other way or by the leaf edges of its two halves; and no vertex without faces
// is missing from the removal sets.
std::string checkTree(const Terrain& terrain);

}  // namespace terrain_test
