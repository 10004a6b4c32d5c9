#include "TestServerWorld.h"

#include <stdexcept>
#include <utility>

#include "common/LuaSearchPath.h"
#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"

namespace server_test {

void WorldProbe::recordEvent(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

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

TestServerWorld::~TestServerWorld() { probe->recordEvent("destroy"); }

void TestServerWorld::openWorld(VXLuaEnvironment* luaEnvironment, const std::string& id) {
  worldID = id;
  worldDatabase = std::make_unique<DatabaseEnvironment>(getPlayerWorldPath(hostPlayerID, id, "worlddb"), 32, 4);
  terrain = std::make_unique<TestServerTerrain>();
  if (!settings.modulePath.empty()) {
    pelmora_test::addSearchFolder(*luaEnvironment, settings.moduleFolder);
    luaEnvironment->getModule(settings.modulePath);
  }
}

void TestServerWorld::createWorld(VXLuaEnvironment* luaEnvironment, const std::string& id,
                                  const std::string& name, const std::string& seed_,
                                  const std::string& serializedWorldGenOptions,
                                  const std::vector<std::string>& /*enabledMods*/) {
  worldName = name;
  seed = seed_;
  worldGenOptions = serializedWorldGenOptions;
  openWorld(luaEnvironment, id);
  worldDatabase->getDatabase("testWorld")->setData(worldName + "\n" + seed, "world");
  probe->recordEvent("create " + id + " " + worldName + " " + seed);
}

void TestServerWorld::loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& id) {
  openWorld(luaEnvironment, id);
  std::string record = worldDatabase->getDatabase("testWorld")->dataForKey("world");
  size_t split = record.find('\n');
  if (split == std::string::npos) throw std::runtime_error("no world in " + id);
  worldName = record.substr(0, split);
  seed = record.substr(split + 1);
  probe->recordEvent("load " + id + " " + worldName + " " + seed);
}

void TestServerWorld::update(double dt) {
  std::string failure = probe->tickFailure();
  if (!failure.empty()) throw std::runtime_error(failure);
  worldTime += dt * settings.speedMultiplier;
  probe->recordTick(dt, worldTime);
}

std::map<uint64_t, GameObjectSharedServerStateSaveData> TestServerWorld::storedObjectStatesForFace(
    uint64_t faceID) {
  auto found = settings.faceObjects.find(faceID);
  if (found == settings.faceObjects.end()) return {};
  return found->second;
}

ServerWorldFactory testWorldFactory(std::shared_ptr<WorldProbe> probe, TestWorldSettings settings) {
  return [probe, settings](Server* server, const std::string& hostPlayerID,
                           const std::vector<std::string>& /*modSearchPaths*/) {
    return std::make_unique<TestServerWorld>(server, hostPlayerID, probe, settings);
  };
}

}  // namespace server_test
