#include "terrain/DoubleLanes.h"

#include <atomic>

namespace {

// Whether the processor has AVX2 (asked once: the answer is not known yet while the program's
// statics are made).
bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Off only where a test compares the two widths.
std::atomic<bool> fourLanesAllowed{true};

}  // namespace

bool fourLanesInUse() { return fourLanesAllowed.load(std::memory_order_relaxed) && hasAvx2(); }

bool allowFourLanes(bool allowed) {
  fourLanesAllowed.store(allowed, std::memory_order_relaxed);
  return hasAvx2();
}
