// The database wrapper against raw LMDB doing the same work in the same run: 100,000 puts and
// 100,000 gets of 32-byte keys with 100-byte values, each as single transactions and inside one
// bulk transaction. Every wrapper benchmark reports "xRawLmdb": its best batch time over the best
// raw one (the runs that fsync every commit take one batch each).
//
// The raw side does what a caller of LMDB needs for the same result: a read-write transaction
// per single operation (the wrapper's reads use write transactions too) and a copy of each value
// read before the transaction ends.
#include <benchmark/benchmark.h>

#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Database.h"

namespace {

constexpr int kCount = 100000;
constexpr uint64_t kMapSizeMB = 128;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> made;
    made.reserve(kCount);
    char text[40];
    for (int i = 0; i < kCount; ++i) {
      // Because 7919 is coprime to 100,000, the values i × 7919 mod 100,000 visit every number
      // below 100,000 exactly once. For example, i = 13 gives 2947. "key-" plus 28 digits is
      // exactly 32 characters, and the NUL that snprintf writes after them is dropped.
      std::snprintf(text, sizeof text, "key-%028d", i * 7919 % kCount);  // 32 bytes, unordered
      made.emplace_back(text, 32);
    }
    return made;
  }();
  return all;
}

const std::string& value() {
  static const std::string bytes = [] {
    std::string made(100, '\0');
    // The bytes cycle through 50 characters, from 'A' up to 'r'.
    for (size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('A' + i % 50);
    return made;
  }();
  return bytes;
}

// mkdtemp replaces the trailing XXXXXX in place, through the string's writable data(). Any failure
// aborts the run.
std::string freshFolder(const char* name) {
  std::string base = std::filesystem::temp_directory_path().string() + "/pelmora-dbbench-";
  std::string pattern = base + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Best seconds of the raw runs of each operation, for the wrapper's ratio.
std::map<std::string, double>& rawSeconds() {
  // The map is filled by the raw runs and read by the wrapper runs, keyed by operation name. A
  // ratio therefore exists only when the matching raw benchmark ran first.
  static std::map<std::string, double> seconds;
  return seconds;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The MDB_val points into the string without copying, so the string must outlive every LMDB call
// that uses it.
MDB_val valueOf(const std::string& bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

enum class Operation { SinglePuts, SingleGets, BulkPuts, BulkGets };

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::SinglePuts: return "SinglePuts";
    case Operation::SingleGets: return "SingleGets";
    case Operation::BulkPuts: return "BulkPuts";
    case Operation::BulkGets: return "BulkGets";
  }
  // Unreachable while the switch covers every enumerator; it keeps every path returning a value.
  return "";
}

bool isGet(Operation operation) {
  return operation == Operation::SingleGets || operation == Operation::BulkGets;
}

// Any LMDB error aborts the process, so no timing is ever recorded for a run that failed.
void checkRc(int rc, const char* step) {
  if (rc != 0) {
    std::fprintf(stderr, "%s failed: %s\n", step, mdb_strerror(rc));
    std::abort();
  }
}

void rawLmdb(benchmark::State& state, Operation operation) {
  const auto& ks = keys();
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder = freshFolder("raw");
    MDB_env* env = nullptr;
    // Setup is untimed. The 32 databases and the map size match the arguments the wrapper's
    // DatabaseEnvironment gets below.
    checkRc(mdb_env_create(&env), "mdb_env_create");
    checkRc(mdb_env_set_maxdbs(env, 32), "mdb_env_set_maxdbs");
    // The map size is 128 × 1,048,576 = 134,217,728 bytes.
    checkRc(mdb_env_set_mapsize(env, kMapSizeMB * 1048576), "mdb_env_set_mapsize");
    checkRc(mdb_env_open(env, folder.c_str(), 0, 0664), "mdb_env_open");
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    // One write transaction creates the table, prefills every key for the get runs, and commits.
    // For the put runs the commit leaves just the empty table.
    checkRc(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    checkRc(mdb_dbi_open(txn, "bench", MDB_CREATE, &dbi), "mdb_dbi_open");
    if (isGet(operation)) {
      MDB_val v = valueOf(value());
      for (const std::string& key : ks) {
        MDB_val k = valueOf(key);
        checkRc(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
      }
    }
    checkRc(mdb_txn_commit(txn), "mdb_txn_commit");
    size_t bytesRead = 0;
    state.ResumeTiming();

    // The loop is timed separately with steady_clock, because the wrapper's ratio needs this run's
    // own seconds, not the benchmark library's totals.
    auto start = std::chrono::steady_clock::now();
    bool bulk = operation == Operation::BulkPuts || operation == Operation::BulkGets;
    if (bulk) checkRc(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (const std::string& key : ks) {
      if (!bulk) checkRc(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      MDB_val k = valueOf(key);
      if (isGet(operation)) {
        MDB_val v{0, nullptr};
        std::string copy;
        // The value is copied before the transaction ends, because mv_data points into the memory
        // map and is valid only inside the transaction. A missing key yields an empty copy.
        if (mdb_get(txn, dbi, &k, &v) == 0) copy.assign(static_cast<const char*>(v.mv_data), v.mv_size);
        bytesRead += copy.size();
      } else {
        MDB_val v = valueOf(value());
        checkRc(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
      }
      if (!bulk) checkRc(mdb_txn_commit(txn), "mdb_txn_commit");
    }
    if (bulk) checkRc(mdb_txn_commit(txn), "mdb_txn_commit");
    double seconds = secondsSince(start);
    // The first run inserts its time, and later runs replace it only when they are faster, so the
    // map holds the minimum.
    auto [best, inserted] = rawSeconds().emplace(operationName(operation), seconds);
    if (!inserted && seconds < best->second) best->second = seconds;

    // Closing the environment and deleting the folder are untimed.
    state.PauseTiming();
    benchmark::DoNotOptimize(bytesRead);
    mdb_env_close(env);
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void throughDatabase(benchmark::State& state, Operation operation) {
  const auto& ks = keys();
  // A value of 0 means no batch has been timed yet, so the first batch always sets it.
  double bestSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder = freshFolder("wrapper");
    auto env = std::make_unique<DatabaseEnvironment>(folder, 32, kMapSizeMB);
    Database* table = env->getDatabase("bench");
    if (isGet(operation)) {
      // The gets read a table prefilled untimed in one bulk transaction, as in the raw run.
      table->startBulkTransaction();
      for (const std::string& key : ks) table->setData(value(), key);
      table->finishBulkTransaction();
    }
    size_t bytesRead = 0;
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    bool bulk = operation == Operation::BulkPuts || operation == Operation::BulkGets;
    if (bulk) table->startBulkTransaction();
    for (const std::string& key : ks) {
      if (isGet(operation)) {
        bytesRead += table->dataForKey(key).size();
      } else if (!table->setData(value(), key)) {
        std::abort();
      }
    }
    if (bulk && !table->finishBulkTransaction()) std::abort();
    double seconds = secondsSince(start);
    if (bestSeconds == 0 || seconds < bestSeconds) bestSeconds = seconds;

    state.PauseTiming();
    benchmark::DoNotOptimize(bytesRead);
    // Every get must return a full value: 100,000 keys × 100 bytes = 10,000,000 bytes, or the run
    // aborts.
    if (isGet(operation) && bytesRead != ks.size() * value().size()) std::abort();
    env.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  // For example, a best wrapper time of 0.12 s over a best raw time of 0.10 s reports xRawLmdb =
  // 1.2. With no raw entry, the counter is omitted.
  auto raw = rawSeconds().find(operationName(operation));
  if (raw != rawSeconds().end() && raw->second > 0) state.counters["xRawLmdb"] = bestSeconds / raw->second;
}

}  // namespace

// Each raw run comes right before its wrapper run, so the ratio compares neighbours.
#define DATABASE_BENCH_PAIR(op, batches)                                                       \
  BENCHMARK_CAPTURE(rawLmdb, op, Operation::op)                                                \
      ->Iterations(batches)->Unit(benchmark::kMillisecond)->UseRealTime();                     \
  BENCHMARK_CAPTURE(throughDatabase, op, Operation::op)                                        \
      ->Iterations(batches)->Unit(benchmark::kMillisecond)->UseRealTime()

// Fixed iteration counts make each best time the minimum over exactly this many batches, with
// setup and teardown paused.
DATABASE_BENCH_PAIR(BulkPuts, 7);
DATABASE_BENCH_PAIR(BulkGets, 7);
DATABASE_BENCH_PAIR(SingleGets, 7);
DATABASE_BENCH_PAIR(SinglePuts, 1);
