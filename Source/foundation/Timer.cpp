/*
 * Measures elapsed time on a nanosecond clock supplied by the caller, or on the steady clock by
 * default. It also maps a three-level priority number onto the platform's thread priorities. Both
 * timing methods read the clock once per call and divide the nanosecond difference by 1e9 to get
 * seconds.
 */
#include "foundation/Timer.h"

#include <chrono>
#include <utility>

#include "foundation/Log.h"
#include "platform/ThreadPriority.h"

namespace {
int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Timer::Timer() : Timer(&nowNanoseconds) {}

// Members initialise in declaration order, so `clock` is set before `lastCallTime` reads it.
// `startTime` copies that same reading, so both intervals begin at the same instant.
Timer::Timer(std::function<int64_t()> clockNanoseconds)
    : clock(std::move(clockNanoseconds)), lastCallTime(clock()), startTime(lastCallTime) {}

double Timer::secondsSinceLastCall() {
  int64_t now = clock();
  double seconds = static_cast<double>(now - lastCallTime) / 1e9;
  lastCallTime = now;
  return seconds;
}

double Timer::secondsSinceStart() const {
  return static_cast<double>(clock() - startTime) / 1e9;
}

void setCurrentThreadPriority(int level) {
  platform::ThreadPriority priority = platform::ThreadPriority::Normal;
  if (level == 0) priority = platform::ThreadPriority::BelowNormal;
  if (level == 2) priority = platform::ThreadPriority::AboveNormal;
  if (!platform::setCurrentThreadPriority(priority)) {
    VXLog("WARNING: Failed to set the given thread priority.");
  }
}
