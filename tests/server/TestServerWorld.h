#pragma once
// A small real world that plays the part of the server world and the server terrain in the
// server's tests: it has a world folder with an open "worlddb" (a record of its name and seed,
// written when it is created and read back when it is loaded), advances its world time by
// dt × speed multiplier per tick, counts its ticks, and keeps the terrain's client records.
//
// A WorldProbe, shared with the test, sees what the worlds made by a factory did; it is safe to
// read from the test's thread while the server thread ticks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ServerWorldInterface.h"

class DatabaseEnvironment;

namespace server_test {

class WorldProbe {
 public:
  void recordEvent(const std::string& event);
  void recordTick(double dt, double worldTime);
  // Waits until at least `count` ticks happened; false after the timeout.
  bool waitForTicks(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  size_t tickCount() const;
  std::vector<double> dts() const;
  double worldTime() const;
  // "create <id> <name> <seed>", "load <id> <name> <seed>", "destroy" in order.
  std::vector<std::string> events() const;

  // Set by the test: the next ticks throw this text while it is not empty.
  void setTickFailure(const std::string& text);
  std::string tickFailure() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> dts_;
  double worldTime_ = 0.0;
  std::vector<std::string> events_;
  std::string tickFailure_;
};

struct TestWorldSettings {
  double speedMultiplier = 1.0;
  std::vector<ModNameAndVersion> mods;
  glm::dvec3 spawnPosition{0.0, 1.0, 0.0};
  // Answers to the clients' requests for a face's stored objects.
  std::map<uint64_t, std::map<uint64_t, GameObjectSharedServerStateSaveData>> faceObjects;
  // A module of test net functions, loaded from this folder when the world is created or loaded.
  std::string moduleFolder;
  std::string modulePath;
};

class TestServerTerrain : public ServerTerrainInterface {
 public:
  std::map<uint64_t, std::unique_ptr<TerrainClientRecord>>& clientRecords() override { return records; }
  void setAllLevelsNeedUpdate() override { ++levelUpdateMarks; }
  void setClientAdded() override { ++clientAddedMarks; }

  std::map<uint64_t, std::unique_ptr<TerrainClientRecord>> records;
  int levelUpdateMarks = 0;
  int clientAddedMarks = 0;
};

class TestServerWorld : public ServerWorldInterface {
 public:
  TestServerWorld(Server* server, std::string hostPlayerID, std::shared_ptr<WorldProbe> probe,
                  TestWorldSettings settings);
  ~TestServerWorld() override;

  void createWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID, const std::string& worldName,
                   const std::string& seed, const std::string& serializedWorldGenOptions,
                   const std::vector<std::string>& enabledMods) override;
  // Throws std::runtime_error when the folder holds no world record.
  void loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID) override;
  void update(double dt) override;

  double getWorldTime() const override { return worldTime; }
  double getSpeedMultiplier() const override { return settings.speedMultiplier; }
  int32_t getSpeedMultiplierIndex() const override { return 1; }
  double getSunRotationSpeed() const override { return 0.25; }
  double getYearSpeed() const override { return 0.125; }
  int32_t getTerrainLevelReduction() const override { return 1; }
  bool getGlobalTimeZone() const override { return true; }
  int32_t getTypeMapIndex() const override { return 3; }
  std::string getWorldName() const override { return worldName; }
  std::string getWorldID() const override { return worldID; }
  std::string getSeed() const override { return seed; }
  std::string getSerializedWorldGenOptions() const override { return worldGenOptions; }
  std::vector<ModNameAndVersion> getWorldMods() const override { return settings.mods; }
  glm::dvec3 getSpawnPosition() const override { return settings.spawnPosition; }
  ServerTerrainInterface* getServerTerrain() override {
    return attachedTerrain ? attachedTerrain : terrain.get();
  }
  std::map<uint64_t, GameObjectSharedServerStateSaveData> storedObjectStatesForFace(uint64_t faceID) override;

  Server* server;
  std::string hostPlayerID;
  std::string worldID;
  std::string worldName;
  std::string seed;
  std::string worldGenOptions;
  double worldTime = 100.0;
  std::unique_ptr<DatabaseEnvironment> worldDatabase;
  std::unique_ptr<TestServerTerrain> terrain;
  // A real server terrain a test made over this world's database; answers in place of `terrain`.
  ServerTerrainInterface* attachedTerrain = nullptr;

 private:
  void openWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID);

  std::shared_ptr<WorldProbe> probe;
  TestWorldSettings settings;
};

// A factory of test worlds that all report to `probe`.
ServerWorldFactory testWorldFactory(std::shared_ptr<WorldProbe> probe, TestWorldSettings settings = {});

}  // namespace server_test
