// Crashes in the way its first argument names, with the crash handler installed at static
// initialisation. The thread log "childLog.log" in the save folder shows the hooks' lines.
// With "lines" it prints where each crashing function lies in this file ("lines <name> <first>
// <last>"), so that a test finds the function's frame in a trace by file and line: the name a
// trace shows for a frame depends on how the compiler laid out its debug information.
#include <cstdio>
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
constexpr int kNullDereferenceBefore = __LINE__;
[[gnu::noinline, gnu::no_sanitize("null")]] void crashChildNullDereference() {
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}
constexpr int kNullDereferenceAfter = __LINE__;

constexpr int kAbortBefore = __LINE__;
[[gnu::noinline]] void crashChildAbort() { std::abort(); }
constexpr int kAbortAfter = __LINE__;

constexpr int kTerminateBefore = __LINE__;
[[gnu::noinline]] void crashChildTerminate() { std::terminate(); }
constexpr int kTerminateAfter = __LINE__;

constexpr int kUncaughtExceptionBefore = __LINE__;
[[gnu::noinline]] void crashChildUncaughtException() { throw std::runtime_error("not caught"); }
constexpr int kUncaughtExceptionAfter = __LINE__;

[[gnu::noinline]] void crashChildWorkerThread() {
  std::thread worker = platform::startEngineThread([] { crashChildNullDereference(); });
  worker.join();
}

// Recurses until the stack is gone (the frame keeps each call from becoming a loop).
constexpr int kRecursionBefore = __LINE__;
[[gnu::noinline]] int crashChildRecursion(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return crashChildRecursion(depth + 1) + frame[0];
}
constexpr int kRecursionAfter = __LINE__;

[[gnu::noinline]] void crashChildMainThreadOverflow() { crashChildRecursion(0); }

[[gnu::noinline]] void crashChildWorkerThreadOverflow() {
  std::thread worker = platform::startEngineThread([] { crashChildRecursion(0); });
  worker.join();
}

void printFunctionLines() {
  struct Lines {
    const char* name;
    int before;
    int after;
  };
  const Lines functions[] = {
      {"crashChildNullDereference", kNullDereferenceBefore, kNullDereferenceAfter},
      {"crashChildAbort", kAbortBefore, kAbortAfter},
      {"crashChildTerminate", kTerminateBefore, kTerminateAfter},
      {"crashChildUncaughtException", kUncaughtExceptionBefore, kUncaughtExceptionAfter},
      {"crashChildRecursion", kRecursionBefore, kRecursionAfter},
  };
  for (const Lines& f : functions) std::printf("lines %s %d %d\n", f.name, f.before + 1, f.after - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!getSavePath("").empty()) openThreadLog(getSavePath("childLog.log"));
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lines") {
    printFunctionLines();
    return 0;
  }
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
