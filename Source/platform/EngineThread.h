#pragma once
// How the engine starts a thread: startEngineThread, used by every thread start (the crash
// reporter, the memory thread, the child-process reaper, and the server, logic, path-finding,
// HTTP and other worker threads as they arrive). Do not start a std::thread or a pthread directly.
//
// A signal handler runs on the stack of the thread that took the signal. When that thread has
// overflowed its stack (runaway recursion, a huge local array), there is no room left for the
// handler, and the kernel kills the process without a crash log. An alternate signal stack fixes
// that, but sigaltstack(2) is per thread: the main thread's (installed with the crash hooks) does
// not cover the others. So every thread the engine starts installs its own first thing, through
// ThreadSignalStack, and removes it last thing:
//
//   std::thread worker = platform::startEngineThread(&PathWorker::run, this, index);
//   std::thread server = platform::startEngineThread([this] { serverThreadMain(); });
//
// The fault hooks are installed with SA_ONSTACK (foundation/CrashHandler.cpp), so with this stack a
// stack overflow on any engine thread writes "crashLog.log" like a crash on the main thread.
//
// Every engine thread also starts at normal priority, as every new thread does on Windows. On Linux
// a new thread inherits the nice value of the thread that starts it, so without this the server,
// the logic thread and every other thread the main thread starts would run above normal with it.
// A thread that wants another level sets it first thing (the path workers, the below-normal
// helpers). Where the system refuses the change, the thread keeps the priority it inherited.

#include <cstddef>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/ThreadPriority.h"

namespace platform {

// Size of each thread's alternate signal stack: room for the crash hooks (the stack unwinder and
// one log line), with a guard page below it.
inline constexpr size_t kThreadSignalStackSize = 256 * 1024;

// Installs an alternate signal stack for the calling thread while it lives. Construct it on the
// thread it serves (startEngineThread does) and destroy it on the same thread before the thread
// ends; destroyed on another thread it leaves the stack in place (the process is ending then).
// A thread that already had an alternate stack gets that one back at the end. When no memory can
// be had the thread runs without one (installed() is false); nothing is logged here.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  bool installed() const { return mapping_ != nullptr; }
  // The usable stack (above the guard page); null when not installed.
  const void* base() const;

 private:
  void* mapping_ = nullptr;  // guard page followed by the stack
  std::thread::id owner_;
  bool hadPrevious_ = false;
  void* previousBase_ = nullptr;
  size_t previousSize_ = 0;
};

// Starts a thread that runs `function(arguments...)` (anything std::thread accepts) at normal
// priority with its own ThreadSignalStack around it. Throws std::system_error when no thread can
// be started, as std::thread does. The caller joins or detaches the result as with any std::thread.
template <class Function, class... Arguments>
std::thread startEngineThread(Function&& function, Arguments&&... arguments) {
  return std::thread(
      [](std::decay_t<Function> body, std::decay_t<Arguments>... values) {
        ThreadSignalStack signalStack;
        setCurrentThreadPriority(ThreadPriority::Normal);
        std::invoke(std::move(body), std::move(values)...);
      },
      std::forward<Function>(function), std::forward<Arguments>(arguments)...);
}

}  // namespace platform
