// Crashes in the way its first argument names, with the crash handler installed at static
// initialisation. The thread log "childLog.log" in the save folder shows the hooks' lines.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/CrashHandler.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/EngineThread.h"

namespace {

// Not checked by the undefined-behaviour sanitizer: the store must reach the processor and fault.
[[gnu::noinline, gnu::no_sanitize("null")]] void crashChildNullDereference() {
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

[[gnu::noinline]] void crashChildAbort() { std::abort(); }

[[gnu::noinline]] void crashChildTerminate() { std::terminate(); }

[[gnu::noinline]] void crashChildUncaughtException() { throw std::runtime_error("not caught"); }

[[gnu::noinline]] void crashChildWorkerThread() {
  std::thread worker = platform::startEngineThread([] { crashChildNullDereference(); });
  worker.join();
}

// Recurses until the stack is gone (the frame keeps each call from becoming a loop).
[[gnu::noinline]] int crashChildRecursion(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return crashChildRecursion(depth + 1) + frame[0];
}

[[gnu::noinline]] void crashChildMainThreadOverflow() { crashChildRecursion(0); }

[[gnu::noinline]] void crashChildWorkerThreadOverflow() {
  std::thread worker = platform::startEngineThread([] { crashChildRecursion(0); });
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (!getSavePath("").empty()) openThreadLog(getSavePath("childLog.log"));
  std::string mode = argc > 1 ? argv[1] : "";
  VXLog("crash child mode:%s", mode);
  if (mode == "null") crashChildNullDereference();
  if (mode == "abort") crashChildAbort();
  if (mode == "terminate") crashChildTerminate();
  if (mode == "exception") crashChildUncaughtException();
  if (mode == "thread") crashChildWorkerThread();
  if (mode == "overflow") crashChildMainThreadOverflow();
  if (mode == "threadOverflow") crashChildWorkerThreadOverflow();
  return mode == "exit" ? 0 : 3;
}
