#pragma once
// A client world for the logic object's tests and benchmarks that records what the logic thread
// asks of it:
//
// - RecordingClientTerrain: a real TestClientTerrain (tests/terrain/TestTerrains.h) initialised as
//   the client terrain is, with the nine-argument update, the upload recording and the raster step
//   recorded in the world's journal. Its uploads are a real fill of a buffer it owns; a test reads
//   the buffer once the Vulkan context has acknowledged the upload.
// - RecordingClientObjects: a real TestGOM (tests/objects/GOMTestSupport.h) as the client object
//   manager, recording the frame operations.
// - TestClientWorld: the factory that makes both for Logic::createClientWorld, the journal they
//   share with the test and the hooks a test sets (run on the logic thread).
//
// The journal is read on the test's thread while the logic thread writes: it is guarded. Nothing
// here depends on the test framework.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GOMTestSupport.h"
#include "TestTerrains.h"
#include "logic/ClientWorldInterface.h"
#include "render/GpuResources.h"

namespace logic_test {

// What the client world was asked to do, in order ("terrain.init", "objects.updateFrame", ...).
class Journal {
 public:
  void record(const std::string& entry);
  std::vector<std::string> entries() const;
  // The entries that start with `prefix`, in order.
  std::vector<std::string> withPrefix(const std::string& prefix) const;
  size_t count(const std::string& prefix) const { return withPrefix(prefix).size(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class TestClientWorld;

class RecordingClientTerrain : public terrain_test::TestClientTerrain, public ClientTerrainInterface {
 public:
  RecordingClientTerrain(TestClientWorld& world, const ClientWorldSetup& setup);
  ~RecordingClientTerrain() override;

  Terrain* terrain() override { return this; }
  void init(VXLuaEnvironment* luaEnvironment, ModManager* modManager, MaterialTable* materialTable,
            NativeCallbackTable* nativeModContext, const std::string& playerID, const std::string& worldID,
            TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions, double worldTime,
            double yearSpeed) override;
  void update(double dt, double worldTime, double speedMultiplier, bool uploadInFlight,
              const glm::dvec3& playerPosition, double heightAboveTerrain, double detailFactor,
              double decalRenderDistance, int32_t mapMode) override;
  // Fills the upload buffer with the next fill value and clears the work flags.
  void recordUploads(VkCommandBuffer commandBuffer) override;
  // Set by a test: the renderer has not yet taken every frame the terrain published.
  std::atomic<bool> rendererBehind{false};
  bool rendererTookEveryFrame() const override { return !rendererBehind; }
  void rasterise(int bufferIndex) override;
  // Record the call, then do what the client terrain does with the readiness: the first record sets
  // hasReceivedModifiedFaceOrVertGroups and tells the logic object. A group applies its faces in
  // order.
  void applyModifiedFaceGroup(uint64_t groupKey, const std::map<uint64_t, ClientModifiedFace>& faces) override;
  void applyModifiedFace(uint64_t faceID, const ClientModifiedFace& face) override;
  // Records "stored=1" when the vertex's record is already in modifiedVertGroups.
  void applyModifiedVert(uint64_t vertID, const ClientModifiedVert& vert) override;

  TestClientWorld& world;
  ClientWorldSetup setup;
  VMABuffer uploadBuffer;
  uint32_t nextFillValue = 1;
};

class RecordingClientObjects : public gom_test::TestGOM, public ClientObjectManagerInterface {
 public:
  RecordingClientObjects(TestClientWorld& world, const ClientWorldSetup& setup);

  GOM* gom() override { return this; }
  void init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable, ModManager* modManager,
            NativeCallbackTable* nativeCallbackTable, const std::string& first,
            const std::string& second) override;
  void setMaxRenderedBonedObjectsLevel(int32_t level) override;
  void updateFrame(bool uploadInFlight, const glm::dvec3& playerPosition, double heightAboveTerrain,
                   double worldTime, double speedMultiplier) override;
  bool hasPendingUploads() override { return pendingUploads; }
  void recordRenderUploads(VkCommandBuffer commandBuffer) override;
  void rasteriseObjects(int bufferIndex) override;
  void removeObject(uint64_t objectID) override;
  void applyRemovalNotifications(uint64_t objectID, const std::vector<ObjectNotification>& notifications) override;
  void applyObjectUpdate(uint64_t objectID, const ObjectUpdateData& update) override;
  void applyCreatedObjects(const ObjectsCreatedData& objects) override;
  // Counts the answer while answers are missing and tells the logic object when the last arrives,
  // as the client object manager does.
  void applyFaceObjectStates(const FaceObjectStatesData& states) override;

  TestClientWorld& world;
  ClientWorldSetup setup;
  bool pendingUploads = false;
};

class TestClientWorld {
 public:
  explicit TestClientWorld(VulkanContext* context);

  // The factory handed to the Logic; every world it makes reports to this object.
  ClientWorldFactory factory();

  Journal journal;
  VulkanContext* context;
  // Run on the logic thread at the end of the terrain's update and of the manager's frame (to set
  // work flags, raise errors...). Set them before the world starts.
  std::function<void(RecordingClientTerrain&)> afterTerrainUpdate;
  std::function<void(RecordingClientObjects&)> afterObjectsFrame;
  // The parts made last (null before createClientWorld and after the logic thread deleted them).
  std::atomic<RecordingClientTerrain*> terrain{nullptr};
  std::atomic<RecordingClientObjects*> objects{nullptr};
  // The value of the last fill of the upload buffer that was recorded (0: none yet).
  std::atomic<uint32_t> lastFillValue{0};
  // Whether the per-frame calls (updates, frame budget) and the server messages' calls go to the
  // journal; the benchmarks leave them out. The message calls are counted all the same.
  bool recordFrames = true;
  bool recordMessages = true;
  std::atomic<uint64_t> messageCalls{0};
  // The stored-object requests the manager starts with (totalRequestedStoredObjectsCount).
  int32_t requestedStoredObjects = 0;
  // Makes createClientWorld fail when set.
  bool failFactory = false;
  // Makes the terrain's initialisation throw when set.
  bool failTerrainInit = false;
  // Lua text run in the logic thread's state when the terrain is initialised (after the Lua set-up,
  // before the manager's initialisation), with a global journal(text) that records into `journal`.
  std::string logicScript;
};

}  // namespace logic_test
