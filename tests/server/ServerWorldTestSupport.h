#pragma once
// The server world's tests: a real Server with a real ServerWorld (made through
// serverWorldFactory) in a fresh world folder under the test run's XDG_DATA_HOME, in its own Lua
// environment on the calling thread, with the project's native libraries and real LMDB. Scripted
// answers come from modules the test writes, put in place of the resource modules before the
// world opens.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "server/ServerWorld.h"

namespace server_test {

struct WorldHarness {
  explicit WorldHarness(std::string playerID = "76561198000000001", std::string worldID = freshWorldID());
  ~WorldHarness();

  ServerWorld& world() { return *static_cast<ServerWorld*>(server->getWorld()); }
  std::string worldFolder(const std::string& subPath = "") const;
  // The folder a new world is made in until create moves it to worldFolder: what a test puts in
  // place for a creation goes here.
  std::string newWorldFolder(const std::string& subPath = "") const;

  // Writes the pre-generation cache of the seed text into the folder create makes the world in,
  // as the world would, so that creating it does not build one.
  void placePreGenCache(const std::string& seedText);
  // Replaces the module `path` of the environment (before it is first loaded) by `source`.
  void replaceModule(const std::string& path, const std::string& source);

  // A new world with that seed (its cache placed first unless `withCache` is false).
  bool create(const std::string& seedText = "abc", const std::string& name = "World",
              const std::vector<std::string>& enabledMods = {}, const std::string& options = "",
              bool withCache = true);
  // The world as a new server thread would find it: the old Server, world and environment go,
  // new ones are made and the world is loaded.
  bool reopen();
  // Only the Server, its world and the environment go (what a stopped server thread does).
  void close();

  // One tick of dt real seconds, as the server thread makes it.
  void tick(double dt = 1.0 / 60.0) { world().update(dt); }

  std::string playerID;
  std::string worldID;
  std::vector<std::string> workshopFolders;
  std::vector<std::string> modSearchPaths;
  // Run on each new environment before the Server exists (to give the scripts test functions).
  std::function<void(VXLuaEnvironment&)> onEnvironment;
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<Server> server;

 private:
  void makeServer(bool creating);
  std::string moduleFolder_;
  std::vector<std::pair<std::string, std::string>> replacedModules_;
};

// Builds the pre-generation of the seed text in this process (once), so that children forked
// afterwards inherit it instead of each building it again when they create a world.
void preGenerateBeforeForking(const std::string& seedText = "abc");

// The bytes of a file ("" when it cannot be read).
std::string fileBytes(const std::string& path);
// What a child process that ran `body` came to: its exit code (-1 when it did not exit) and what
// it wrote to its standard error (where every log line also goes).
struct ChildOutcome {
  int exitCode = -1;
  std::string standardError;
};
ChildOutcome runInChild(const std::function<void()>& body);

// Writes a file, creating its folders.
void writeTextFile(const std::string& path, const std::string& contents);
// A mod folder at `folder` holding its data file (name and version).
void writeModFolder(const std::string& folder, const std::string& version = "1.0",
                    const std::string& extraLines = "");

}  // namespace server_test
