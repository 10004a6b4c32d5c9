#pragma once
// A created server world ("abc") in a save folder of the benchmark run's own, ticked until it has
// settled, as the server thread holds it: one shared by the server benchmarks of a process, and one
// that only the idle ticks use (the others add objects to theirs).

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "server/Server.h"
#include "server/ServerWorld.h"

namespace server_bench {

inline constexpr const char* kPlayerID = "76561198000000099";

// The worlds go to a save folder of this run's own (set before the save folder is first asked for).
inline void useBenchSaveFolder() {
  const char* current = std::getenv("XDG_DATA_HOME");
  if (current && std::string(current).find("pelmora-bench") != std::string::npos) return;
  char path[] = "/tmp/pelmora-bench-world-XXXXXX";
  if (mkdtemp(path)) setenv("XDG_DATA_HOME", path, 1);
}

// A created world ("abc"), ready for ticks, as the server thread holds it; `name` tells the worlds
// of one process apart.
struct BenchWorld {
  explicit BenchWorld(const std::string& name) {
    useBenchSaveFolder();
    const std::string worldID = sha1Hex(name + " " + std::to_string(getpid()));
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Server");
    server = std::make_unique<Server>(environment.get(), kPlayerID, std::vector<std::string>{},
                                      std::vector<std::string>{}, false, serverWorldFactory());
    server->worldID = worldID;
    server->worldBeingCreated = true;
    server->init();
    createDirectoriesIfNeededForDirPath(server->publicFolderPath);
    ok = server->getWorld()->createWorld(environment.get(), worldID, "Bench", "abc", "", {});
    // The first tick splits the planet and the next one or two still settle the new world (tens of
    // milliseconds); the benchmarks measure the ticks after them.
    for (int tick = 0; ok && tick < 4; ++tick) world().update(1.0 / 60.0);
  }
  ServerWorld& world() { return *static_cast<ServerWorld*>(server->getWorld()); }

  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<Server> server;
  bool ok = false;
};

inline BenchWorld& benchWorld() {
  static BenchWorld world("bench world");
  return world;
}

// A world that no benchmark adds objects to, for the idle ticks: the objects the others leave keep
// a world's first ticks after them busy.
inline BenchWorld& idleBenchWorld() {
  static BenchWorld world("idle bench world");
  return world;
}

}  // namespace server_bench
