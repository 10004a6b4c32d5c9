#include "terrain/DoubleLanes.h"

#include <atomic>

#include "platform/CpuFeatures.h"

namespace {

// Off only where a test compares the two widths.
std::atomic<bool> fourLanesAllowed{true};

}  // namespace

bool fourLanesInUse() {
  return fourLanesAllowed.load(std::memory_order_relaxed) && platform::processorHasAvx2();
}

bool allowFourLanes(bool allowed) {
  fourLanesAllowed.store(allowed, std::memory_order_relaxed);
  return platform::processorHasAvx2();
}
