/*
 * Builds the test doubles for the client world, which report each call as a text entry in a shared
 * Journal. RecordingClientTerrain and RecordingClientObjects register themselves in a
 * TestClientWorld when made and unregister when destroyed. Through that world's flags they can
 * refuse to start, skip frame or message entries, and run hooks after each frame. Every message
 * call adds to the world's messageCalls, whether or not it is journaled. The terrain tells the
 * logic object the world is ready at its first face or vertex record. The objects tell it when the
 * number of received face states reaches the requested number. `factory` returns a closure that
 * makes both parts for a setup.
 */
#include "ClientWorldRecorder.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "logic/Logic.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"

namespace logic_test {

// ---- Journal ----------------------------------------------------------------------------------------

void Journal::record(const std::string& entry) {
  // Every Journal access holds the mutex, so entries can be recorded and read from different
  // threads.
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy made under the lock, not a view that could change while it reads.
  return entries_;
}

std::vector<std::string> Journal::withPrefix(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const std::string& entry : entries_) {
    // compare(0, n, prefix) == 0 means the entry starts with the prefix. An empty prefix matches
    // every entry, and an entry shorter than the prefix never matches.
    if (entry.compare(0, prefix.size(), prefix) == 0) found.push_back(entry);
  }
  return found;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// ---- The recording client world ------------------------------------------------------------------

namespace {

// The upload buffer is this many bytes, and recordUploads fills the whole of it.
constexpr VkDeviceSize kUploadBufferSize = 256;

// Doubles print in their shortest round-trip form, so 1.0 is written as 1 and 0.25 as 0.25.
std::string number(double value) { return fmt::format("{}", value); }

// This is a Lua C closure whose first upvalue is the Journal pointer pushed as light userdata in
// init. luaL_checklstring raises a Lua error if the first argument is not a string or number.
// Passing the length keeps any embedded zero bytes. It returns no Lua values.
int journalFromLua(lua_State* L) {
  auto* journal = static_cast<Journal*>(lua_touserdata(L, lua_upvalueindex(1)));
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  journal->record(std::string(text, length));
  return 0;
}

}  // namespace

RecordingClientTerrain::RecordingClientTerrain(TestClientWorld& world_, const ClientWorldSetup& setup_)
    : TestClientTerrain(setup_.seed, setup_.maxSubdivisionLevel), world(world_), setup(setup_) {
  // The buffer is host-only and mapped, and is used only as the target of vkCmdFillBuffer. A
  // failed allocation throws, so the terrain is never registered.
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = kUploadBufferSize;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo allocation;
  allocation.usage = VMA_MEMORY_USAGE_CPU_ONLY;
  allocation.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
  if (vmaCreateBuffer(world.context->vmaAllocator, &info, &allocation, &uploadBuffer.buffer,
                      &uploadBuffer.allocation, &uploadBuffer.allocInfo) != VK_SUCCESS) {
    throw std::runtime_error("the test terrain's upload buffer could not be made");
  }
  // The world keeps this pointer so tests can reach the terrain; the destructor clears it.
  world.terrain = this;
  world.journal.record("terrain.made");
}

RecordingClientTerrain::~RecordingClientTerrain() {
  world.terrain = nullptr;
  // Its last fill may still be in flight: the deferred release waits for the GPU.
  world.context->destroySingleBuffer(uploadBuffer);
  world.journal.record("terrain.deleted");
}

void RecordingClientTerrain::init(VXLuaEnvironment* luaEnvironment, ModManager* modManager,
                                  MaterialTable* materialTable, NativeCallbackTable* nativeModContext,
                                  const std::string& playerID, const std::string& worldID,
                                  TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions,
                                  double worldTime, double yearSpeed) {
  // The check runs before Terrain::init, so a refusing terrain journals neither init nor script.
  if (world.failTerrainInit) throw std::runtime_error("the test terrain refuses to start");
  std::vector<DynamicLibrary*> libraries;
  // Terrain::init takes raw library pointers; the mod manager keeps ownership of them.
  for (const auto& library : modManager->libraries()) libraries.push_back(library.get());
  Terrain::init(luaEnvironment, libraries, materialTable, nativeModContext, playerID, worldID, riverGenerator,
                worldGenOptions, worldTime, yearSpeed);
  world.journal.record("terrain.init " + worldID);
  if (!world.logicScript.empty()) {
    lua_State* L = luaEnvironment->state();
    // The journal function is installed as a global before the script runs, so the script can call
    // journal("...") to write entries.
    lua_pushlightuserdata(L, &world.journal);
    lua_pushcclosure(L, &journalFromLua, 1);
    lua_setglobal(L, "journal");
    if (!luaEnvironment->runString(world.logicScript)) throw std::runtime_error("the test's logic script failed");
  }
}

void RecordingClientTerrain::update(double dt, double worldTime, double speedMultiplier, bool uploadInFlight,
                                    const glm::dvec3& playerPosition, double heightAboveTerrain,
                                    double detailFactor, double decalRenderDistance, int32_t mapMode) {
  // recordFrames only controls the journal entry; the afterTerrainUpdate hook runs on every
  // update.
  if (world.recordFrames) {
    world.journal.record("terrain.update dt=" + number(dt) + " worldTime=" + number(worldTime) +
                         " speed=" + number(speedMultiplier) + " inFlight=" + std::to_string(uploadInFlight) +
                         " pos=" + number(playerPosition.x) + "," + number(playerPosition.y) + "," +
                         number(playerPosition.z) + " height=" + number(heightAboveTerrain) +
                         " detail=" + number(detailFactor) + " decals=" + number(decalRenderDistance) +
                         " map=" + std::to_string(mapMode));
  }
  if (world.afterTerrainUpdate) world.afterTerrainUpdate(*this);
}

void RecordingClientTerrain::recordUploads(VkCommandBuffer commandBuffer) {
  // Post-increment means each call fills with a new value. The world's lastFillValue lets a test
  // read the buffer and tell which fill reached it.
  const uint32_t value = nextFillValue++;
  vkCmdFillBuffer(commandBuffer, uploadBuffer.buffer, 0, kUploadBufferSize, value);
  // All dirty flags are cleared here, so the next update sees no pending decal, mesh or water
  // upload.
  decalsDirty = 0;
  levelMeshDirty.fill(0);
  levelWaterDirty.fill(0);
  world.lastFillValue = value;
  world.journal.record("terrain.recordUploads " + std::to_string(value));
}

void RecordingClientTerrain::rasterise(int bufferIndex) {
  world.journal.record("terrain.rasterise " + std::to_string(bufferIndex));
}

void RecordingClientTerrain::applyModifiedFaceGroup(uint64_t groupKey,
                                                    const std::map<uint64_t, ClientModifiedFace>& faces) {
  // A group adds one to messageCalls itself and then one per face through applyModifiedFace. A
  // group of two faces adds three.
  ++world.messageCalls;
  if (world.recordMessages) {
    world.journal.record("terrain.applyModifiedFaceGroup " + uniqueIDToString(groupKey) + " faces=" +
                         std::to_string(faces.size()));
  }
  // Each face goes through applyModifiedFace, so a group can also raise the ready notification.
  for (const auto& [faceID, face] : faces) applyModifiedFace(faceID, face);
}

void RecordingClientTerrain::applyModifiedFace(uint64_t faceID, const ClientModifiedFace& face) {
  ++world.messageCalls;
  if (world.recordMessages) {
    world.journal.record("terrain.applyModifiedFace " + uniqueIDToString(faceID) + " objects=" +
                         std::to_string(face.storedObjects.size()));
  }
  // The flag is set before the notification, so only the first face or vertex record notifies,
  // even when records arrive again.
  if (!hasReceivedModifiedFaceOrVertGroups) {
    hasReceivedModifiedFaceOrVertGroups = 1;
    setup.logic->notifyOfWorldReady();
  }
}

void RecordingClientTerrain::applyModifiedVert(uint64_t vertID, const ClientModifiedVert& vert) {
  bool stored = false;
  // This method adds nothing to modifiedVertGroups. `stored` only reports whether a group already
  // present holds the vertex.
  for (const auto& [key, group] : modifiedVertGroups) stored = stored || group.verts.count(vertID) != 0;
  ++world.messageCalls;
  if (world.recordMessages) {
    world.journal.record("terrain.applyModifiedVert " + uniqueIDToString(vertID) + " offset=" +
                         std::to_string(vert.offset) + " stored=" + std::to_string(stored));
  }
  if (!hasReceivedModifiedFaceOrVertGroups) {
    hasReceivedModifiedFaceOrVertGroups = 1;
    setup.logic->notifyOfWorldReady();
  }
}

RecordingClientObjects::RecordingClientObjects(TestClientWorld& world_, const ClientWorldSetup& setup_)
    : TestGOM(setup_.seed, setup_.maxSubdivisionLevel, true), world(world_), setup(setup_) {
  // The requested count is copied at construction, so later changes to the world's
  // requestedStoredObjects do not affect this manager.
  totalRequestedStoredObjectsCount = world.requestedStoredObjects;
  world.objects = this;
  world.journal.record("objects.made");
}

void RecordingClientObjects::init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable,
                                  ModManager* modManager, NativeCallbackTable* nativeCallbackTable,
                                  const std::string& first, const std::string& second) {
  TestGOM::init(luaEnvironment, materialTable, modManager, nativeCallbackTable, first, second);
  world.journal.record("objects.init " + first + " " + second);
}

void RecordingClientObjects::setMaxRenderedBonedObjectsLevel(int32_t level) {
  if (world.recordFrames) world.journal.record("objects.setMaxRenderedBonedObjectsLevel " + std::to_string(level));
}

void RecordingClientObjects::updateFrame(bool uploadInFlight, const glm::dvec3& playerPosition,
                                         double heightAboveTerrain, double worldTime, double speedMultiplier) {
  if (world.recordFrames) {
    world.journal.record("objects.updateFrame inFlight=" + std::to_string(uploadInFlight) + " pos=" +
                         number(playerPosition.x) + "," + number(playerPosition.y) + "," +
                         number(playerPosition.z) + " height=" + number(heightAboveTerrain) +
                         " worldTime=" + number(worldTime) + " speed=" + number(speedMultiplier));
  }
  if (world.afterObjectsFrame) world.afterObjectsFrame(*this);
}

void RecordingClientObjects::recordRenderUploads(VkCommandBuffer) {
  pendingUploads = false;
  world.journal.record("objects.recordRenderUploads");
}

void RecordingClientObjects::rasteriseObjects(int bufferIndex) {
  world.journal.record("objects.rasteriseObjects " + std::to_string(bufferIndex));
}

void RecordingClientObjects::removeObject(uint64_t objectID) {
  world.journal.record("objects.removeObject " + uniqueIDToString(objectID));
  // The removal is journaled before it is forwarded to TestGOM's own removal.
  TestGOM::removeObject(objectID);
}

void RecordingClientObjects::applyRemovalNotifications(uint64_t objectID,
                                                       const std::vector<ObjectNotification>& notifications) {
  ++world.messageCalls;
  if (world.recordMessages) {
    world.journal.record("objects.applyRemovalNotifications " + uniqueIDToString(objectID) + " notes=" +
                         std::to_string(notifications.size()));
  }
}

void RecordingClientObjects::applyObjectUpdate(uint64_t objectID, const ObjectUpdateData& update) {
  ++world.messageCalls;
  // With recording off, the early return skips the journal entry but still counts the call.
  if (!world.recordMessages) return;
  world.journal.record("objects.applyObjectUpdate " + uniqueIDToString(objectID) + " type=" +
                       std::to_string(update.objectTypeIndex));
}

void RecordingClientObjects::applyCreatedObjects(const ObjectsCreatedData& objects) {
  ++world.messageCalls;
  if (!world.recordMessages) return;
  std::string ids;
  // IDs follow the container's iteration order, each with a leading space. With no objects, the
  // entry is just the bare name.
  for (const auto& [objectID, created] : objects) ids += " " + uniqueIDToString(objectID);
  world.journal.record("objects.applyCreatedObjects" + ids);
}

void RecordingClientObjects::applyFaceObjectStates(const FaceObjectStatesData& states) {
  ++world.messageCalls;
  if (world.recordMessages) {
    world.journal.record("objects.applyFaceObjectStates " + uniqueIDToString(states.faceID) + " objects=" +
                         std::to_string(states.objects.size()));
  }
  // Counting stops once the requested count is reached, so the notification fires exactly once, at
  // equality. With 2 requested, the first state makes 1, the second makes 2 and notifies, and a
  // third returns early. With 0 requested, no state ever notifies.
  if (totalRecievedObjectsCount >= totalRequestedStoredObjectsCount) return;
  if (++totalRecievedObjectsCount == totalRequestedStoredObjectsCount) setup.logic->notifyOfWorldReady();
}

TestClientWorld::TestClientWorld(VulkanContext* context_) : context(context_) {}

ClientWorldFactory TestClientWorld::factory() {
  // The closure captures this, so the TestClientWorld must outlive every use of the factory.
  return [this](const ClientWorldSetup& setup) {
    if (failFactory) throw std::runtime_error("the test factory refuses");
    journal.record("factory seed=" + std::to_string(setup.seed) + " levels=" +
                   std::to_string(setup.maxSubdivisionLevel));
    ClientWorldParts parts;
    // The terrain is made before the objects, so the journal reads the factory entry, then
    // terrain.made, then objects.made.
    parts.terrain = std::make_unique<RecordingClientTerrain>(*this, setup);
    parts.objects = std::make_unique<RecordingClientObjects>(*this, setup);
    return parts;
  };
}

}  // namespace logic_test
