/*
 * Whether the four- and eight-lane paths run depends on a switch plus processor support, and eight
 * lanes also need four. The allow functions set a switch and report only processor support.
 */
#include "terrain/DoubleLanes.h"

#include <atomic>

#include "platform/CpuFeatures.h"

namespace {

// Off only where a test compares the widths.
std::atomic<bool> fourLanesAllowed{true};
std::atomic<bool> eightLanesAllowed{true};

}  // namespace

bool fourLanesInUse() {
  return fourLanesAllowed.load(std::memory_order_relaxed) && platform::processorHasAvx2();
}

bool allowFourLanes(bool allowed) {
  fourLanesAllowed.store(allowed, std::memory_order_relaxed);
  return platform::processorHasAvx2();
}

bool eightLanesInUse() {
  return eightLanesAllowed.load(std::memory_order_relaxed) && fourLanesInUse() &&
         platform::processorHasAvx512();
}

bool allowEightLanes(bool allowed) {
  eightLanesAllowed.store(allowed, std::memory_order_relaxed);
  return platform::processorHasAvx512();
}
