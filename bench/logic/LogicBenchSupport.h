#pragma once
// What the logic benchmarks share: each benchmark times its engine side and the raw baseline in
// alternation within one run, so that the load of the machine falls on both alike, and reports
// the median milliseconds of either side ("rawMs", "engineMs") and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <SDL2/SDL_log.h>

namespace logic_bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each iteration runs both sides, the raw one first in even iterations and second in odd ones, so
// that neither always inherits the state the other leaves. Each side returns the seconds it took
// (a side that measures part of its work on another thread reports that part itself).
inline void runTimedPairs(benchmark::State& state, const char* ratioName, const std::function<double()>& raw,
                          const std::function<double()>& engine) {
  std::vector<double> rawSeconds;
  std::vector<double> engineSeconds;
  bool rawFirst = true;
  for (auto _ : state) {
    if (rawFirst) rawSeconds.push_back(raw());
    engineSeconds.push_back(engine());
    if (!rawFirst) rawSeconds.push_back(raw());
    rawFirst = !rawFirst;
  }
  double rawMedian = median(rawSeconds);
  double engineMedian = median(engineSeconds);
  state.counters["rawMs"] = rawMedian * 1000;
  state.counters["engineMs"] = engineMedian * 1000;
  state.counters[ratioName] = engineMedian / rawMedian;
}

// The same for sides timed from the outside, start to end.
inline void runPairs(benchmark::State& state, const char* ratioName, const std::function<void()>& raw,
                     const std::function<void()>& engine) {
  auto timed = [](const std::function<void()>* work) {
    return [work] {
      auto start = std::chrono::steady_clock::now();
      (*work)();
      return secondsSince(start);
    };
  };
  runTimedPairs(state, ratioName, timed(&raw), timed(&engine));
}

// Log lines go to SDL's log, which would print every chunk line; the call stays in the path.
inline void quietPlatformLog() {
  SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
}

}  // namespace logic_bench
