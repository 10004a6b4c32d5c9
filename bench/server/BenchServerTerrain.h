#pragma once
// A server terrain of the terrain benchmarks' world over a "worlddb" of its own, ticked once
// (level 5 everywhere), for the server benchmarks.

#include <cstdlib>
#include <memory>
#include <string>

#include "BenchTerrainWorld.h"
#include "foundation/Database.h"
#include "server/ServerTerrain.h"

namespace server_bench {

struct BenchTerrain {
  BenchTerrain() {
    char folder[] = "/tmp/pelmora-bench-terrain-XXXXXX";
    database = std::make_unique<DatabaseEnvironment>(std::string(mkdtemp(folder)) + "/worlddb", 32, 64);
    terrain = std::make_unique<ServerTerrain>(nullptr, database.get(),
                                              static_cast<uint32_t>(terrain_bench::kSeed), 22);
    terrain_bench::world().init(*terrain);
    terrain->update(1.0f / 60.0f, 0.0, 1.0);
  }

  std::unique_ptr<DatabaseEnvironment> database;
  std::unique_ptr<ServerTerrain> terrain;
};

}  // namespace server_bench
