// Serialising and unserialising a nested Lua table, beside a plain copy of the same bytes: the
// ratio of the two byte rates is the cost of the Lua value form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

// About 60 KB of body: 200 records, each a small map with a nested array and strings.
const char* kNestedTable =
    "local t = {}\n"
    "for i = 1, 200 do\n"
    "  t[i] = { name = 'object' .. i, position = { i * 0.5, i * 0.25, -i }, health = 100 - i,\n"
    "           tags = { 'tree', 'large', 'season' .. (i % 4) }, owner = { id = 'a1b2' .. i, level = i % 7 } }\n"
    "end\n"
    "return { version = 3, objects = t, settings = { wind = 0.4, rain = true } }\n";

struct Fixture {
  Fixture() : environment(getResourcePath("scripts/"), "Bench"), value(environment.state()) {
    luaL_dostring(environment.state(), kNestedTable);
    value = LuaRef::popFromStack(environment.state());
    bytes = serializeLuaValue(value);
  }
  VXLuaEnvironment environment;
  LuaRef value;
  std::string bytes;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SerializeAndDeserializeNestedTable(benchmark::State& state) {
  Fixture& f = fixture();
  LuaRef copy(f.environment.state());
  for (auto _ : state) {
    std::string bytes = serializeLuaValue(f.value);
    bool ok = deserializeLuaValue(copy, std::move(bytes));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bytes.size()));
  state.counters["bodyBytes"] = static_cast<double>(f.bytes.size());
}
BENCHMARK(BM_SerializeAndDeserializeNestedTable);

// Baseline: copying the same bytes out and back in (what the two buffer copies cost alone).
void BM_PlainCopyOfTheSameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  std::string buffer(f.bytes.size(), '\0');
  for (auto _ : state) {
    std::string out(f.bytes);
    std::memcpy(buffer.data(), out.data(), out.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_PlainCopyOfTheSameBytes);

}  // namespace
