// A message 9 body of 1,000 updated objects: encoding and bounded decoding beside a plain cereal
// binary archive over the same fields.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>

#include "server/ServerProtocol.h"

namespace {

// 1,000 updates as a flush fills them: every fifth with a notification, every other with a delta.
ObjectUpdatesData objectUpdates() {
  ObjectUpdatesData updates;
  for (int i = 0; i < 1000; ++i) {
    // Keys step by 32 from 21 (i = 2 gives 85), so the 1,000 entries never collide and the map
    // holds exactly 1,000 updates.
    ObjectUpdateData& update = updates[static_cast<uint64_t>(i) * 32 + 21];
    update.objectTypeIndex = static_cast<uint32_t>(i % 17);
    update.pos = {0.1 * i, 0.2, 0.3};
    update.velocity = {0.0, 1e-9 * i, 0.0};
    update.scale = 1.0;
    update.renderType = 1;
    update.physicsType = 6;
    update.dynamicPhysics = i % 3 == 0;
    update.stored = true;
    update.snap = i % 7 == 0;
    // Only indices divisible by 5 get one 12-byte notification, tagged i % 4 (i = 10 gives tag 2).
    if (i % 5 == 0) update.notifications.push_back({i % 4, std::string(12, 'n')});
    // Even indices carry a 20-byte delta of one repeated letter (i = 28 gives "ccc…").
    if (i % 2 == 0) update.sharedStateDelta = std::string(20, static_cast<char>('a' + i % 26));
  }
  return updates;
}

void BM_EncodeObjectUpdates(benchmark::State& state) {
  const ObjectUpdatesData updates = objectUpdates();
  size_t size = 0;
  for (auto _ : state) {
    std::string body = encodeObjectUpdates(updates);
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  // The body size is the same on every pass, so the last pass's size times the iteration count
  // gives the total bytes encoded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeObjectUpdates);

void BM_EncodeObjectUpdatesCerealStream(benchmark::State& state) {
  const ObjectUpdatesData updates = objectUpdates();
  size_t size = 0;
  for (auto _ : state) {
    std::ostringstream stream(std::ios::binary);
    {
      cereal::BinaryOutputArchive archive(stream);
      archive(updates);
    }
    // Taking str() from an rvalue stream moves the buffer out instead of copying it.
    std::string body = std::move(stream).str();
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeObjectUpdatesCerealStream);

void BM_DecodeObjectUpdatesBounded(benchmark::State& state) {
  // The body is encoded once outside the loop, so only decoding is timed.
  const std::string body = encodeObjectUpdates(objectUpdates());
  for (auto _ : state) {
    // A fresh map on each pass keeps decoded entries from piling onto the previous pass's.
    ObjectUpdatesData updates;
    bool ok = decodeObjectUpdates(body, updates);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(updates.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeObjectUpdatesBounded);

void BM_DecodeObjectUpdatesCerealStream(benchmark::State& state) {
  const std::string body = encodeObjectUpdates(objectUpdates());
  for (auto _ : state) {
    ObjectUpdatesData updates;
    // A new stream and archive on each pass restart reading at the body's first byte.
    std::istringstream stream(body, std::ios::binary);
    cereal::BinaryInputArchive archive(stream);
    archive(updates);
    benchmark::DoNotOptimize(updates.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeObjectUpdatesCerealStream);

}  // namespace
