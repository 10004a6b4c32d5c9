// The server object manager in a created world:
// - storing 10,000 objects (each with a small shared state) inside one bulk transaction and
//   committing it, beside encoding the same records with cereal and putting them with raw LMDB
//   calls in one transaction;
// - a flush of 1,000 updated objects to four near clients, beside encoding the four message 9
//   bodies from prepared records plus 1,000 lua_pcall of the delta function.
#include <benchmark/benchmark.h>

#include <lmdb.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <glm/geometric.hpp>

#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "server/Server.h"
#include "server/ServerClient.h"
#include "server/ServerGOM.h"
#include "server/ServerGameObject.h"
#include "server/ServerObjectRecords.h"
#include "server/ServerTerrain.h"

#include "BenchServerWorld.h"

namespace {

using server_bench::benchWorld;

const glm::dvec3 kSpot(0.5, 0.5, 0.70703125);

// The objects of the benchmarks, made once: `count` objects near one spot, each with the shared
// state { n = i }.
std::vector<uint64_t>& benchObjects(size_t count) {
  // The vector is static, so it lives across benchmarks and only grows. A call asking for fewer
  // objects than already exist makes none and returns them all: benchObjects(1000) after
  // benchObjects(10000) returns 10,000 ids.
  static std::vector<uint64_t> ids;
  ServerWorld& world = benchWorld().world();
  ServerGOM& gom = *world.gom;
  lua_State* L = world.luaEnvironment->state();
  while (ids.size() < count) {
    const size_t i = ids.size();
    LuaRef table = LuaRef::newTable(L);
    table["objectTypeIndex"] = 4;
    table["addLevel"] = 20;
    table["renderType"] = 1;
    // Spreads the objects just apart around the spot. The remainder i % 1000 scales the spot by up
    // to 999e-9, and each further thousand moves x by 1e-9. For i = 2345 that is a scale of 1 +
    // 345e-9 and an x shift of 2e-9.
    const glm::dvec3 pos = kSpot * (1.0 + 1e-9 * static_cast<double>(i % 1000)) +
                           glm::dvec3(1e-9 * static_cast<double>(i / 1000), 0.0, 0.0);
    luaPushDVec3(L, &pos.x);
    table["pos"] = LuaRef::popFromStack(L);
    LuaRef shared = LuaRef::newTable(L);
    shared["n"] = static_cast<double>(i);
    table["sharedState"] = shared;
    // An id of 0 stops the loop, so the vector can be shorter than count; every caller compares
    // its size before using it.
    const uint64_t id = gom.createGameObjectWithID(gom.reserveUniqueID(), table);
    if (id == 0) break;
    ids.push_back(id);
  }
  // The pending changes of the creations are flushed here, outside any timed loop.
  gom.flushChanges();
  return ids;
}

constexpr size_t kStoreCount = 10000;

void BM_StoreObjectsInOneBulkTransaction(benchmark::State& state) {
  if (!benchWorld().ok) {
    state.SkipWithError("no world");
    return;
  }
  ServerWorld& world = benchWorld().world();
  const std::vector<uint64_t>& ids = benchObjects(kStoreCount);
  if (ids.size() < kStoreCount) {
    state.SkipWithError("objects were not made");
    return;
  }
  // The object pointers are looked up before timing, so only storeObject is measured.
  std::vector<ServerGameObject*> objects;
  for (uint64_t id : ids) objects.push_back(world.gom->getServerObject(id));
  // The world database is left inside an open bulk transaction. It is closed here so each
  // iteration opens and commits its own, and it is reopened after the loop to leave the world as
  // it was found.
  world.worldDatabase->finishBulkTransaction();
  for (auto _ : state) {
    world.worldDatabase->startBulkTransaction();
    for (ServerGameObject* object : objects) world.gom->storeObject(object);
    world.worldDatabase->finishBulkTransaction();
  }
  world.worldDatabase->startBulkTransaction();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStoreCount));
}
BENCHMARK(BM_StoreObjectsInOneBulkTransaction)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same records (their states serialised beforehand) encoded with a plain cereal archive and
// put with raw LMDB calls in one transaction.
void BM_CerealRecordsWithRawLmdbPuts(benchmark::State& state) {
  if (!benchWorld().ok) {
    state.SkipWithError("no world");
    return;
  }
  ServerWorld& world = benchWorld().world();
  const std::vector<uint64_t>& ids = benchObjects(kStoreCount);
  if (ids.size() < kStoreCount) {
    state.SkipWithError("objects were not made");
    return;
  }
  // Only sharedServerState is filled in each record. Keys and states are prepared before timing,
  // so the loop measures only encoding and puts.
  std::vector<std::pair<std::string, GameObjectSaveData>> records;
  for (uint64_t id : ids) {
    ServerGameObject* object = world.gom->getServerObject(id);
    GameObjectSaveData record;
    record.sharedServerState = world.gom->sharedStateRecord(object);
    records.emplace_back(gameObjectSaveDataKey(id), std::move(record));
  }
  const std::string folder = getSavePath("rawlmdb-objects");
  std::filesystem::create_directories(folder);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 32);
  // 256 << 20 is a map of 268,435,456 bytes for the 10,000 records.
  mdb_env_set_mapsize(env, size_t{256} << 20);
  if (mdb_env_open(env, folder.c_str(), 0, 0664) != 0) {
    state.SkipWithError("no LMDB environment");
    return;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  // The named database is created once in its own committed transaction, so the timed transactions
  // hold only puts.
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "obj", MDB_CREATE, &dbi);
  mdb_txn_commit(txn);
  for (auto _ : state) {
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (auto& [key, record] : records) {
      // A fresh stream is made for each record. The archive is scoped so it is finished before the
      // bytes are taken.
      std::ostringstream stream;
      {
        cereal::BinaryOutputArchive archive(stream);
        archive(record);
      }
      const std::string bytes = stream.str();
      MDB_val k{key.size(), key.data()};
      // MDB_val holds a non-const data pointer, hence the cast. The value bytes stay alive until
      // mdb_put returns.
      MDB_val v{bytes.size(), const_cast<char*>(bytes.data())};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    // One commit covers all 10,000 puts of the iteration.
    mdb_txn_commit(txn);
  }
  mdb_env_close(env);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStoreCount));
}
BENCHMARK(BM_CerealRecordsWithRawLmdbPuts)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t kUpdateCount = 1000;

// Four clients standing at the objects; ServerClient's own sendData delivers nowhere.
struct NearClients {
  NearClients() {
    ServerWorld& world = benchWorld().world();
    for (int i = 0; i < 4; ++i) {
      // The four clients get the ids "1000" to "1003". Each is connected first, and then its data
      // places it at kSpot.
      clients.push_back(std::make_unique<ServerClient>("bench", std::to_string(1000 + i)));
      world.server->clientConnected(clients.back().get());
      world.server->updateClientData(clients.back()->clientID, kSpot, glm::dvec3(0.0, 0.0, 1.0), 1);
    }
  }
  std::vector<std::unique_ptr<ServerClient>> clients;
};

NearClients& nearClients() {
  // The clients are made on the first call and live for the rest of the process, so they stay
  // connected for every later benchmark.
  static NearClients clients;
  return clients;
}

// Running the chunk returns a function that gives nil for any object id.
const char* const kDeltaFunction = "return function(objectID) return nil end";

void BM_FlushOfUpdatesToFourNearClients(benchmark::State& state) {
  if (!benchWorld().ok) {
    state.SkipWithError("no world");
    return;
  }
  ServerWorld& world = benchWorld().world();
  const std::vector<uint64_t>& all = benchObjects(kUpdateCount);
  // Only the first 1,000 ids are copied, because the shared list may already hold 10,000 from the
  // store benchmarks.
  const std::vector<uint64_t> ids(all.begin(), all.begin() + kUpdateCount);
  // Called only to make sure the four clients exist before the flush.
  nearClients();
  lua_State* L = world.luaEnvironment->state();
  luaL_loadstring(L, kDeltaFunction);
  lua_call(L, 0, 1);
  // The function left on the stack by lua_call is wrapped and installed on the object manager for
  // the flush to call.
  world.gom->deltaCompressSharedStateFunction = std::make_unique<VXLuaRef>(LuaRef::popFromStack(L));
  for (auto _ : state) {
    state.PauseTiming();
    // Marking the objects as updated is left out of the timing; only the flush is measured.
    world.gom->updatedObjectIDs.insert(ids.begin(), ids.end());
    state.ResumeTiming();
    world.gom->flushChanges();
  }
  // The installed function is removed, so later benchmarks run without it.
  world.gom->deltaCompressSharedStateFunction.reset();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kUpdateCount));
}
BENCHMARK(BM_FlushOfUpdatesToFourNearClients)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FourUpdateBodiesAndDeltaCalls(benchmark::State& state) {
  if (!benchWorld().ok) {
    state.SkipWithError("no world");
    return;
  }
  ServerWorld& world = benchWorld().world();
  const std::vector<uint64_t>& all = benchObjects(kUpdateCount);
  // Prepared records of the same 1,000 objects, with every entry marked stored.
  ObjectUpdatesData updates;
  for (size_t i = 0; i < kUpdateCount; ++i) {
    ServerGameObject* object = world.gom->getServerObject(all[i]);
    ObjectUpdateData& entry = updates[all[i]];
    entry.objectTypeIndex = object->objectTypeIndex;
    entry.pos = object->pos;
    entry.velocity = object->velocity;
    entry.rotation = object->rotation;
    entry.scale = object->scale;
    entry.renderType = static_cast<uint32_t>(object->renderType);
    entry.physicsType = static_cast<uint32_t>(object->physicsType);
    entry.stored = true;
  }
  std::vector<std::string> idTexts;
  // Id strings are made beforehand, in the map's order.
  for (const auto& [id, entry] : updates) idTexts.push_back(uniqueIDToString(id));
  lua_State* L = world.luaEnvironment->state();
  luaL_loadstring(L, kDeltaFunction);
  lua_call(L, 0, 1);
  // luaL_ref pops the function and keeps it in the registry under the returned index.
  const int function = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    for (const std::string& id : idTexts) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, function);
      lua_pushlstring(L, id.data(), id.size());
      // lua_pcall leaves one value on the stack whether it succeeds (the result) or fails (the
      // error message). Popping one value therefore keeps the stack balanced in either case.
      lua_pcall(L, 1, 1, 0);
      lua_pop(L, 1);
    }
    // One encoding is made for each of the four clients.
    for (int client = 0; client < 4; ++client) benchmark::DoNotOptimize(encodeObjectUpdates(updates));
  }
  luaL_unref(L, LUA_REGISTRYINDEX, function);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kUpdateCount));
}
BENCHMARK(BM_FourUpdateBodiesAndDeltaCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
