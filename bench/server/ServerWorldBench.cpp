// The server world's save beside a raw LMDB put and commit of the same record, and an idle tick of
// a created world beside the updates of its components called directly.
#include <benchmark/benchmark.h>

#include <lmdb.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "objects/Physics.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/Server.h"
#include "server/ServerGOM.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorld.h"
#include "server/ServerWorldRecords.h"

#include "BenchServerWorld.h"

namespace {

using server_bench::BenchWorld;
using server_bench::benchWorld;
using server_bench::idleBenchWorld;

void BM_WorldSave(benchmark::State& state) {
  BenchWorld& bench = benchWorld();
  if (!bench.ok) {
    state.SkipWithError("no world");
    return;
  }
  for (auto _ : state) bench.world().save();
}
BENCHMARK(BM_WorldSave)->UseRealTime();

// The same 67 bytes put under the same key and committed, one write transaction each.
void BM_RawLmdbPutAndCommit(benchmark::State& state) {
  BenchWorld& bench = benchWorld();
  if (!bench.ok) {
    state.SkipWithError("no world");
    return;
  }
  std::string record = bench.world().serverWorldDatabase->dataForKey("worldData");
  const std::string folder = getSavePath("rawlmdb");
  std::filesystem::create_directories(folder);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 32);
  mdb_env_set_mapsize(env, 8u << 20);
  if (mdb_env_open(env, folder.c_str(), 0, 0664) != 0) {
    state.SkipWithError("no LMDB environment");
    return;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "serverWorld", MDB_CREATE, &dbi);
  mdb_txn_commit(txn);
  std::string key = "worldData";
  for (auto _ : state) {
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val k{key.size(), key.data()};
    MDB_val v{record.size(), record.data()};
    mdb_put(txn, dbi, &k, &v, 0);
    mdb_txn_commit(txn);
  }
  mdb_env_close(env);
}
BENCHMARK(BM_RawLmdbPutAndCommit)->UseRealTime();

constexpr double kTickSeconds = 1.0 / 60.0;

// One tick of a world with no clients and no timers.
void BM_IdleWorldTick(benchmark::State& state) {
  BenchWorld& bench = idleBenchWorld();
  if (!bench.ok) {
    state.SkipWithError("no world");
    return;
  }
  for (auto _ : state) bench.world().update(kTickSeconds);
}
BENCHMARK(BM_IdleWorldTick)->UseRealTime();

// What the same tick calls, called directly: the object manager's flush, the terrain, the physics
// step, the scripts' update, the object manager's update, and the save whenever a second of ticks
// has gathered.
void BM_IdleWorldComponentUpdates(benchmark::State& state) {
  BenchWorld& bench = idleBenchWorld();
  if (!bench.ok) {
    state.SkipWithError("no world");
    return;
  }
  ServerWorld& world = bench.world();
  float sinceSave = 0.0f;
  double worldTime = world.worldTime;
  for (auto _ : state) {
    worldTime += kTickSeconds;
    world.terrain->update(static_cast<float>(kTickSeconds), worldTime, 1.0);
    world.gom->flushChanges();
    world.physics->update();
    world.worldModule->callFunction("update", kTickSeconds, worldTime, 1.0);
    world.gom->update(kTickSeconds, worldTime, 1.0);
    sinceSave += static_cast<float>(kTickSeconds);
    if (sinceSave > 1.0f) {
      world.save();
      sinceSave = 0.0f;
    }
  }
}
BENCHMARK(BM_IdleWorldComponentUpdates)->UseRealTime();

}  // namespace
