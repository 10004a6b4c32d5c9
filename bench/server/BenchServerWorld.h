#pragma once
// A created server world ("abc") in a save folder of the benchmark run's own, ticked once, as the
// server thread holds it: one per benchmark process, shared by the server benchmarks.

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

// A created world ("abc"), ready for ticks, as the server thread holds it.
struct BenchWorld {
  BenchWorld() {
    useBenchSaveFolder();
    const std::string worldID = sha1Hex("bench world " + std::to_string(getpid()));
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Server");
    server = std::make_unique<Server>(environment.get(), kPlayerID, std::vector<std::string>{},
                                      std::vector<std::string>{}, false, serverWorldFactory());
    server->worldID = worldID;
    server->worldBeingCreated = true;
    server->init();
    createDirectoriesIfNeededForDirPath(server->publicFolderPath);
    ok = server->getWorld()->createWorld(environment.get(), worldID, "Bench", "abc", "", {});
    // The first tick splits the planet; the benchmarks measure the ticks after it.
    if (ok) world().update(1.0 / 60.0);
  }
  ServerWorld& world() { return *static_cast<ServerWorld*>(server->getWorld()); }

  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<Server> server;
  bool ok = false;
};

inline BenchWorld& benchWorld() {
  static BenchWorld world;
  return world;
}

}  // namespace server_bench
