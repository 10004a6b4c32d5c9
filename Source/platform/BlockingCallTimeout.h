#pragma once
// A limit on a blocking library call that has none of its own (a socket read that would wait for
// a silent peer for ever).
//
// While armed, a timer of the calling thread sends that thread a signal once the limit has
// passed, and again every 50 ms until it is disarmed, so that a blocking system call of the
// thread (poll, recv, connect) returns with EINTR, which such a library reports as a failed
// read; the repeats catch a call entered just after a signal. The signal's handler does
// nothing, and it is installed without SA_RESTART.
//
// An object belongs to the thread that made it: only that thread arms, disarms and destroys it.

#include <chrono>
#include <ctime>

namespace platform {

class BlockingCallTimeout {
 public:
  // Creates the calling thread's timer; valid() is false when the system refuses one.
  BlockingCallTimeout();
  ~BlockingCallTimeout();
  BlockingCallTimeout(const BlockingCallTimeout&) = delete;
  BlockingCallTimeout& operator=(const BlockingCallTimeout&) = delete;

  bool valid() const { return valid_; }

  // Starts counting `milliseconds` (at least 1) from now.
  void arm(int milliseconds);
  // Stops the signals; true when the limit had passed since arm.
  bool disarm();

 private:
  timer_t timer_{};
  bool valid_ = false;
  bool armed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace platform
