#pragma once
// Steady-clock timing for the loops that advance by real time, and the thread-priority helper.

#include <cstdint>
#include <functional>

class Timer {
 public:
  // On the steady clock.
  Timer();
  // On another clock of nanoseconds (tests that drive time themselves).
  explicit Timer(std::function<int64_t()> clockNanoseconds);
  // Seconds since construction or the previous call; the same clock reading is stored, so
  // consecutive calls divide time without gaps or overlap.
  double secondsSinceLastCall();
  // Seconds since construction; not reset by secondsSinceLastCall.
  double secondsSinceStart() const;

 private:
  std::function<int64_t()> clock;
  int64_t lastCallTime;
  int64_t startTime;
};

// 0: below normal, 2: above normal, anything else: normal. Applies to the calling thread only.
void setCurrentThreadPriority(int level);
