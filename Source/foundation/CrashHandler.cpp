#include "foundation/CrashHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include <backward.hpp>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/SignalLog.h"
#include "platform/EngineThread.h"

int crashHandlerLinkAnchor = 0;

namespace {

// Frames printed below the point the trace starts at.
constexpr size_t kTraceDepth = 32;
// Frames captured in the crashing thread: the printed ones plus room for the hook's own frames
// and the signal frame above the point the trace starts at.
constexpr size_t kCaptureDepth = kTraceDepth + 64;
// A crashing thread never waits longer than this for the reporter, so the process always ends.
constexpr int kReporterWaitMilliseconds = 60000;

// Signals raised by a fault of the program itself: the trace starts at the faulting instruction
// and no hook logs a line.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// What the crashing thread hands to the reporter. Written only by the thread that claimed the
// crash, before it publishes CRASH_STATE_CRASHED; read by the reporter only after it saw that state.
struct CrashRecord {
  void* frames[kCaptureDepth];
  size_t frameCount;
  size_t skip;
  size_t threadID;  // 0 for the main thread, as backward's printer expects
};

CrashRecord crashRecord;
std::string crashLogPathValue;
std::atomic<int> crashState{CRASH_STATE_RUNNING};
std::atomic<bool> crashClaimed{false};
std::atomic<pid_t> reporterThreadID{0};
pid_t installingProcessID = 0;
// The reporter blocks reading wakePipe; it writes one byte to donePipe when it has finished and
// never reads it back, so every waiting thread sees it. Pipes are the hand-over because read,
// write and poll may be called from a signal handler where a mutex and condition variable may not.
int wakePipe[2] = {-1, -1};
int donePipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "crash state must be usable from a signal handler");

pid_t currentThreadID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void writeByte(int fd, char byte) {
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The instruction pointer saved in a signal's context, where the trace of a fault starts.
void* instructionPointer(void* signalContext) {
  if (!signalContext) return nullptr;
  auto* context = static_cast<ucontext_t*>(signalContext);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(context->uc_mcontext.pc);
#else
  (void)context;
  return nullptr;
#endif
}

// Return addresses of the calling thread's stack, adjusted as backward-cpp adjusts them (a call's
// return address minus one, so that it resolves to the call's line; a signal frame's address as
// it stands). Uses no heap.
struct UnwindTarget {
  void** frames;
  size_t count;
  size_t capacity;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
  auto* target = static_cast<UnwindTarget*>(argument);
  if (target->count >= target->capacity) return _URC_END_OF_STACK;
  int ipBeforeInstruction = 0;
  uintptr_t ip = _Unwind_GetIPInfo(context, &ipBeforeInstruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!ipBeforeInstruction) ip -= 1;
  target->frames[target->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// Captures the calling thread's trace and the number of frames above `startAddress` (all of them
// are hook frames); without a match nothing is skipped.
void captureCrashingThread(void* startAddress) {
  UnwindTarget target{crashRecord.frames, 0, kCaptureDepth};
  _Unwind_Backtrace(collectFrame, &target);
  crashRecord.frameCount = target.count;
  crashRecord.skip = 0;
  if (startAddress) {
    for (size_t i = 0; i < target.count; ++i) {
      if (crashRecord.frames[i] == startAddress) {
        crashRecord.skip = i;
        break;
      }
    }
  }
  if (crashRecord.frameCount > crashRecord.skip + kTraceDepth)
    crashRecord.frameCount = crashRecord.skip + kTraceDepth;
  pid_t self = currentThreadID();
  crashRecord.threadID = self == getpid() ? 0 : static_cast<size_t>(self);
}

// Blocks until the reporter has finished, or until the time limit has passed.
void waitForReporter() {
  pollfd descriptor{donePipe[0], POLLIN, 0};
  int remaining = kReporterWaitMilliseconds;
  while (remaining > 0) {
    int result = poll(&descriptor, 1, 1000);
    if (result > 0) return;
    if (result < 0 && errno != EINTR) return;
    if (result == 0) remaining -= 1000;
  }
}

[[noreturn]] void dieBySignal(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  raise(signalNumber);
  // Inside the signal's own handler the signal is blocked: unblocking delivers it now.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  _exit(128 + signalNumber);
}

void actualSignal_handler(int signalNumber, siginfo_t*, void*);
[[noreturn]] void actualTerminator();

void installSignalHook(int signalNumber, void (*hook)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = hook;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// After the first report every further abort or terminate goes straight to the end.
void installFinalHooks() {
  installSignalHook(SIGABRT, actualSignal_handler);
  std::set_terminate(actualTerminator);
}

void writeCrashLog(size_t skip);

// Hands the crashing thread's trace to the reporter and waits until the crash log is written.
// Returns at once when there is no reporter to wait for: it has ended, it is the crashing thread
// itself, or this is a forked child in which it does not exist. A crash on a second thread while
// the first is being reported waits for that report and is not reported again.
void crashHandler(void* startAddress) {
  if (getpid() != installingProcessID) return;
  if (currentThreadID() == reporterThreadID.load()) return;
  if (crashClaimed.exchange(true)) {
    if (crashState.load() == CRASH_STATE_CRASHED) waitForReporter();
    return;
  }
  if (crashState.load() != CRASH_STATE_RUNNING) return;
  captureCrashingThread(startAddress);
  int expected = CRASH_STATE_RUNNING;
  if (!crashState.compare_exchange_strong(expected, CRASH_STATE_CRASHED)) return;
  writeByte(wakePipe[1], 'c');
  waitForReporter();
}

// Faults of the program (the counterpart of an unhandled structured exception): no log line, the
// trace starts at the faulting instruction, and the process then dies by the same signal.
void faultSignal_handler(int signalNumber, siginfo_t*, void* signalContext) {
  crashHandler(instructionPointer(signalContext));
  dieBySignal(signalNumber);
}

void signal_handler(int signalNumber, siginfo_t*, void* signalContext) {
  logLineFromSignalHandler("signal_handler");
  installFinalHooks();
  crashHandler(instructionPointer(signalContext));
  // The signal is blocked while its handler runs: the raised one waits and is delivered to the
  // final hook as soon as this handler returns.
  raise(signalNumber);
}

[[noreturn]] void terminator() {
  VXLog("terminator");
  installFinalHooks();
  // The trace starts at the runtime's frame that called this hook.
  crashHandler(static_cast<char*>(__builtin_return_address(0)) - 1);
  std::abort();
}

void actualSignal_handler(int signalNumber, siginfo_t*, void*) {
  logLineFromSignalHandler("actualSignal_handler");
  dieBySignal(signalNumber);
}

[[noreturn]] void actualTerminator() {
  VXLog("actualTerminator");
  std::abort();
}

// backward's stack trace filled with the frames captured in the crashing thread.
class CapturedTrace : public backward::StackTrace {
 public:
  CapturedTrace(void* const* frames, size_t count, size_t skip, size_t threadID)
      : threadID_(threadID) {
    _stacktrace.assign(frames, frames + count);
    skip_n_firsts(skip);
  }
  size_t thread_id() const { return threadID_; }

 private:
  size_t threadID_;
};

void writeCrashLog(size_t skip) {
  backward::Printer printer;
  printer.snippet = true;
  printer.color_mode = backward::ColorMode::automatic;
  printer.address = true;
  printer.object = false;
  printer.inliner_context_size = 5;
  printer.trace_context_size = 7;
  CapturedTrace trace(crashRecord.frames, crashRecord.frameCount, skip, crashRecord.threadID);

  std::ofstream file;
  if (!crashLogPathValue.empty())
    file.open(crashLogPathValue, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) {
    installFinalHooks();
    return;
  }
  file << logBannerLine(crashLogPathValue);
  file.flush();
  printer.print(trace, file);
  installFinalHooks();
  file.close();
}

void crashReporterThread() {
  reporterThreadID.store(currentThreadID());
  while (crashState.load() == CRASH_STATE_RUNNING) {
    char byte;
    ssize_t result = read(wakePipe[0], &byte, 1);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
  }
  if (crashState.load() == CRASH_STATE_CRASHED) writeCrashLog(crashRecord.skip);
  crashState.store(CRASH_STATE_ENDING);
  writeByte(donePipe[1], 'd');
}

class CrashHandlerObject {
 public:
  // installCrashHandlers
  CrashHandlerObject() {
    std::string path = getSavePath("crashLog.log");
    if (pipe2(wakePipe, O_CLOEXEC) != 0 || pipe2(donePipe, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "crash reporter pipes");
    installingProcessID = getpid();
    reporter_ = new std::thread(platform::startEngineThread(crashReporterThread));
    crashLogPathValue = path;
    for (int signalNumber : kFaultSignals) installSignalHook(signalNumber, faultSignal_handler);
    installSignalHook(SIGABRT, signal_handler);
    std::set_terminate(terminator);
  }

  // stopCrashReporter
  ~CrashHandlerObject() {
    // A forked child that exits has no reporter: only the forking thread was copied, and the pipes
    // are still the parent's. The thread object is left alone (joining a thread that is not there
    // may wait forever).
    if (getpid() != installingProcessID) return;
    int expected = CRASH_STATE_RUNNING;
    crashState.compare_exchange_strong(expected, CRASH_STATE_NORMAL_EXIT);
    writeByte(wakePipe[1], 'x');
    if (reporter_->joinable()) reporter_->join();
    delete reporter_;
    reporter_ = nullptr;
  }

  CrashHandlerObject(const CrashHandlerObject&) = delete;
  CrashHandlerObject& operator=(const CrashHandlerObject&) = delete;

 private:
  // The main thread's alternate signal stack (this object is built on the main thread); every
  // other engine thread installs its own through platform::startEngineThread.
  platform::ThreadSignalStack mainThreadSignalStack_;
  // On the heap, so that a forked child can leave it untouched at exit.
  std::thread* reporter_ = nullptr;
};

CrashHandlerObject crashHandlerObject;

}  // namespace

const std::string& crashLogPath() { return crashLogPathValue; }

CrashState currentCrashState() { return static_cast<CrashState>(crashState.load()); }
