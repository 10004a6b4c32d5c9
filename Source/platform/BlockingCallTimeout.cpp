/*
 * Gives each owning thread a POSIX timer aimed at that thread's own id, raising a real-time signal
 * whose handler does nothing. arm sets the first expiry and a 50 ms repeat, and disarm clears both
 * and judges from the steady clock whether the limit passed, so arm and disarm still report
 * correctly when no timer could be made.
 */
#include "platform/BlockingCallTimeout.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace platform {
namespace {

constexpr long kRepeatNanoseconds = 50'000'000;

int interruptSignal() { return SIGRTMIN + 3; }

void ignoreInterrupt(int) {}

// Installed once for the process: a handler that only interrupts, without SA_RESTART.
bool installHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignoreInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // installed stays false when sigaction fails, and every later constructor then leaves valid_
    // false.
    installed = sigaction(interruptSignal(), &action, nullptr) == 0;
  });
  return installed;
}

timespec fromNanoseconds(long long nanoseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  return value;
}

}  // namespace

BlockingCallTimeout::BlockingCallTimeout() {
  if (!installHandler()) return;
  // A thread that inherited a mask holding the signal would never be interrupted.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, interruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = interruptSignal();
  // SIGEV_THREAD_ID sends the signal to this one thread rather than to any thread of the process,
  // so only the call that armed the timer is interrupted.
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  valid_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
}

BlockingCallTimeout::~BlockingCallTimeout() {
  if (!valid_) return;
  disarm();
  timer_delete(timer_);
}

void BlockingCallTimeout::arm(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  armed_ = true;
  if (!valid_) return;
  itimerspec spec{};
  spec.it_value = fromNanoseconds(static_cast<long long>(milliseconds) * 1'000'000);
  spec.it_interval = fromNanoseconds(kRepeatNanoseconds);
  timer_settime(timer_, 0, &spec, nullptr);
}

bool BlockingCallTimeout::disarm() {
  if (!armed_) return false;
  armed_ = false;
  if (valid_) {
    itimerspec off{};
    timer_settime(timer_, 0, &off, nullptr);
  }
  // Judged by the clock, not by whether a signal arrived, so a call that returned just before the
  // limit counts as in time.
  return std::chrono::steady_clock::now() >= deadline_;
}

}  // namespace platform
