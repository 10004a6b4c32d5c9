/*
 * Gives the server a world under test in two ways, and both report to a shared WorldProbe.
 * TestServerWorld keeps its own name, seed and time. It stores name and seed as one newline-joined
 * record in a "worlddb" database and advances time by dt times the speed multiplier.
 * ProbedServerWorld wraps a real ServerWorld, forwards each call to it, and records events and
 * ticks after the wrapped world acts. The probe keeps its data behind one mutex, so a test thread
 * can read or wait while the server thread ticks.
 */
#include "TestServerWorld.h"

#include <stdexcept>
#include <utility>

#include "common/LuaSearchPath.h"
#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "server/Server.h"
#include "server/ServerWorld.h"

namespace server_test {

void WorldProbe::recordEvent(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// The lock is released before notify_all, so woken waiters do not block at once on a mutex still
// held.
void WorldProbe::recordTick(double dt, double worldTime) {
  {
    std::lock_guard lock(mutex_);
    dts_.push_back(dt);
    worldTime_ = worldTime;
  }
  changed_.notify_all();
}

bool WorldProbe::waitForTicks(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate form ignores spurious wakeups and returns true at once if enough ticks already
  // happened. For example, a count of 3 with only 2 ticks recorded returns false at the timeout.
  return changed_.wait_for(lock, timeout, [&] { return dts_.size() >= count; });
}

size_t WorldProbe::tickCount() const {
  std::lock_guard lock(mutex_);
  return dts_.size();
}

std::vector<double> WorldProbe::dts() const {
  std::lock_guard lock(mutex_);
  return dts_;
}

double WorldProbe::worldTime() const {
  std::lock_guard lock(mutex_);
  return worldTime_;
}

void WorldProbe::recordStartTime(double worldTime) {
  std::lock_guard lock(mutex_);
  startTime_ = worldTime;
}

double WorldProbe::startTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

std::vector<std::string> WorldProbe::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void WorldProbe::setTickFailure(const std::string& text) {
  std::lock_guard lock(mutex_);
  tickFailure_ = text;
}

std::string WorldProbe::tickFailure() const {
  std::lock_guard lock(mutex_);
  return tickFailure_;
}

TestServerWorld::TestServerWorld(Server* server_, std::string hostPlayerID_, std::shared_ptr<WorldProbe> probe_,
                                 TestWorldSettings settings_)
    : server(server_), hostPlayerID(std::move(hostPlayerID_)), probe(std::move(probe_)),
      settings(std::move(settings_)) {}

// The destroy event is recorded even if the world was never created or loaded.
TestServerWorld::~TestServerWorld() { probe->recordEvent("destroy"); }

void TestServerWorld::openWorld(VXLuaEnvironment* luaEnvironment, const std::string& id) {
  worldID = id;
  // createWorld and loadWorld both come through here, so each call replaces any earlier database
  // and terrain.
  worldDatabase = std::make_unique<DatabaseEnvironment>(server->worldFolderPath("worlddb"), 32, 4);
  terrain = std::make_unique<TestServerTerrain>();
  // The folder is added to the Lua search path before getModule, so the module can be found by its
  // path. Nothing is loaded when modulePath is empty.
  if (!settings.modulePath.empty()) {
    pelmora_test::addSearchFolder(*luaEnvironment, settings.moduleFolder);
    luaEnvironment->getModule(settings.modulePath);
  }
}

bool TestServerWorld::createWorld(VXLuaEnvironment* luaEnvironment, const std::string& id,
                                  const std::string& name, const std::string& seed_,
                                  const std::string& serializedWorldGenOptions,
                                  const std::vector<std::string>& /*enabledMods*/) {
  worldName = name;
  seed = seed_;
  worldGenOptions = serializedWorldGenOptions;
  openWorld(luaEnvironment, id);
  // The record is written before the server moves the world into place. loadWorld splits it at the
  // first newline, so the name read back ends there and the seed keeps any later newlines.
  worldDatabase->getDatabase("testWorld")->setData(worldName + "\n" + seed, "world");
  // On failure it returns false before the start time or event is recorded.
  if (!server->moveNewWorldIntoPlace()) return false;
  // On a fresh object the start time is the initial worldTime of 100.0.
  probe->recordStartTime(worldTime);
  probe->recordEvent("create " + id + " " + worldName + " " + seed);
  return true;
}

bool TestServerWorld::loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& id) {
  openWorld(luaEnvironment, id);
  std::string record = worldDatabase->getDatabase("testWorld")->dataForKey("world");
  size_t split = record.find('\n');
  // For example, "Alpha\n42" gives the name "Alpha" and the seed "42". An empty or missing record
  // has no newline and throws.
  if (split == std::string::npos) throw std::runtime_error("no world in " + id);
  worldName = record.substr(0, split);
  seed = record.substr(split + 1);
  probe->recordStartTime(worldTime);
  probe->recordEvent("load " + id + " " + worldName + " " + seed);
  return true;
}

void TestServerWorld::update(double dt) {
  std::string failure = probe->tickFailure();
  // The failure is checked before time advances, so a throwing tick changes neither worldTime nor
  // the tick count.
  if (!failure.empty()) throw std::runtime_error(failure);
  // For example, dt 0.5 with multiplier 2 adds 1.0. The probe records the raw dt 0.5 and the new
  // time.
  worldTime += dt * settings.speedMultiplier;
  probe->recordTick(dt, worldTime);
}

std::map<uint64_t, GameObjectSharedServerStateSaveData> TestServerWorld::storedObjectStatesForFace(
    uint64_t faceID) {
  auto found = settings.faceObjects.find(faceID);
  // A face with no entry in settings gets an empty map.
  if (found == settings.faceObjects.end()) return {};
  return found->second;
}

ServerWorldFactory testWorldFactory(std::shared_ptr<WorldProbe> probe, TestWorldSettings settings) {
  // The lambda captures probe and settings by value: every world it makes shares one probe and
  // gets its own copy of the settings. Mod search paths are ignored.
  return [probe, settings](Server* server, const std::string& hostPlayerID,
                           const std::vector<std::string>& /*modSearchPaths*/) {
    return std::make_unique<TestServerWorld>(server, hostPlayerID, probe, settings);
  };
}

namespace {

// A ServerWorld with the probe's eyes: every call goes to the world itself.
class ProbedServerWorld : public ServerWorldInterface {
 public:
  ProbedServerWorld(std::unique_ptr<ServerWorld> world, std::shared_ptr<WorldProbe> probe,
                    TestWorldSettings settings)
      : world_(std::move(world)), probe_(std::move(probe)), settings_(std::move(settings)) {}
  ~ProbedServerWorld() override {
    // The wrapped world is destroyed first, so "destroy" is recorded after its teardown finishes.
    world_.reset();
    probe_->recordEvent("destroy");
  }

  bool createWorld(VXLuaEnvironment* luaEnvironment, const std::string& id, const std::string& name,
                   const std::string& seed, const std::string& options,
                   const std::vector<std::string>& enabledMods) override {
    // Nothing is recorded unless the wrapped world succeeds.
    if (!world_->createWorld(luaEnvironment, id, name, seed, options, enabledMods)) return false;
    opened(luaEnvironment, "create ");
    return true;
  }
  bool loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& id) override {
    if (!world_->loadWorld(luaEnvironment, id)) return false;
    opened(luaEnvironment, "load ");
    return true;
  }
  void update(double dt) override {
    // As in TestServerWorld, a set failure throws before the wrapped world updates. The recorded
    // time is the wrapped world's time after its own update.
    std::string failure = probe_->tickFailure();
    if (!failure.empty()) throw std::runtime_error(failure);
    world_->update(dt);
    probe_->recordTick(dt, world_->getWorldTime());
  }

  double getWorldTime() const override { return world_->getWorldTime(); }
  double getSpeedMultiplier() const override { return world_->getSpeedMultiplier(); }
  int32_t getSpeedMultiplierIndex() const override { return world_->getSpeedMultiplierIndex(); }
  double getSunRotationSpeed() const override { return world_->getSunRotationSpeed(); }
  double getYearSpeed() const override { return world_->getYearSpeed(); }
  int32_t getTerrainLevelReduction() const override { return world_->getTerrainLevelReduction(); }
  bool getGlobalTimeZone() const override { return world_->getGlobalTimeZone(); }
  int32_t getTypeMapIndex() const override { return world_->getTypeMapIndex(); }
  std::string getWorldName() const override { return world_->getWorldName(); }
  std::string getWorldID() const override { return world_->getWorldID(); }
  std::string getSeed() const override { return world_->getSeed(); }
  std::string getSerializedWorldGenOptions() const override { return world_->getSerializedWorldGenOptions(); }
  std::vector<ModNameAndVersion> getWorldMods() const override { return world_->getWorldMods(); }
  glm::dvec3 getSpawnPosition() const override { return world_->getSpawnPosition(); }
  ServerTerrainInterface* getServerTerrain() override { return world_->getServerTerrain(); }
  std::map<uint64_t, GameObjectSharedServerStateSaveData> storedObjectStatesForFace(uint64_t faceID) override {
    return world_->storedObjectStatesForFace(faceID);
  }

 private:
  // The test module loads only after the wrapped world has opened. The event text comes from the
  // wrapped world's getters, not from the arguments.
  void opened(VXLuaEnvironment* luaEnvironment, const std::string& how) {
    if (!settings_.modulePath.empty()) {
      pelmora_test::addSearchFolder(*luaEnvironment, settings_.moduleFolder);
      luaEnvironment->getModule(settings_.modulePath);
    }
    probe_->recordStartTime(world_->getWorldTime());
    probe_->recordEvent(how + world_->getWorldID() + " " + world_->getWorldName() + " " + world_->getSeed());
  }

  std::unique_ptr<ServerWorld> world_;
  std::shared_ptr<WorldProbe> probe_;
  TestWorldSettings settings_;
};

}  // namespace

ServerWorldFactory probedServerWorldFactory(std::shared_ptr<WorldProbe> probe, TestWorldSettings settings) {
  return [probe, settings](Server* server, const std::string& hostPlayerID,
                           const std::vector<std::string>& modSearchPaths)
             -> std::unique_ptr<ServerWorldInterface> {
    // The real ServerWorld receives the mod search paths. Of the settings, the wrapper reads only
    // the module folder and path.
    auto world = std::make_unique<ServerWorld>(server, hostPlayerID, modSearchPaths);
    return std::make_unique<ProbedServerWorld>(std::move(world), probe, settings);
  };
}

}  // namespace server_test
