// libpelmora_present_timer.so: preloaded into `pelmora` by the start-up report (LD_PRELOAD), it
// notes when each frame began and when it was handed to the screen, without a line of the engine
// changed. It takes vkAcquireNextImageKHR and vkQueuePresentKHR first, passes them on to the
// loader's, and appends one line per call to the file named by PELMORA_PRESENT_TIMES:
//   begin <steady-clock nanoseconds when the frame asked for its swapchain image>
//   present <steady-clock nanoseconds when the present call returned>
// The first line, written as the library is loaded (before the program's main), is
//   loaded <steady-clock nanoseconds>
// and when the program first asks SDL for its version it notes
//   logclock <steady-clock nanoseconds>
// The start-up starts its log clock, opens the main log and then asks for SDL's version, so this
// is the log clock's start up to the time the log takes to open: a reader puts the presents beside
// the program's log lines by it. A tool, not part of the engine.
#include <SDL2/SDL_version.h>
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

long long steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex mutex;
FILE* output = nullptr;

void writeLine(const char* word, long long nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!output) {
    const char* path = std::getenv("PELMORA_PRESENT_TIMES");
    output = std::fopen(path ? path : "/dev/null", "a");
    if (!output) return;
  }
  std::fprintf(output, "%s %lld\n", word, nanoseconds);
  std::fflush(output);
}

[[gnu::constructor]] void noteLoaded() { writeLine("loaded", steadyNanoseconds()); }

}  // namespace

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
  static auto next = reinterpret_cast<PFN_vkQueuePresentKHR>(dlsym(RTLD_NEXT, "vkQueuePresentKHR"));
  if (!next) {
    std::fprintf(stderr, "present timer: no vkQueuePresentKHR\n");
    std::abort();
  }
  const VkResult result = next(queue, info);
  writeLine("present", steadyNanoseconds());
  return result;
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                                 uint64_t timeout, VkSemaphore semaphore,
                                                                 VkFence fence, uint32_t* imageIndex) {
  static auto next = reinterpret_cast<PFN_vkAcquireNextImageKHR>(dlsym(RTLD_NEXT, "vkAcquireNextImageKHR"));
  if (!next) {
    std::fprintf(stderr, "present timer: no vkAcquireNextImageKHR\n");
    std::abort();
  }
  writeLine("begin", steadyNanoseconds());
  return next(device, swapchain, timeout, semaphore, fence, imageIndex);
}

extern "C" void SDL_GetVersion(SDL_version* version) {
  static auto next = reinterpret_cast<void (*)(SDL_version*)>(dlsym(RTLD_NEXT, "SDL_GetVersion"));
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true)) writeLine("logclock", steadyNanoseconds());
  if (!next) {
    std::fprintf(stderr, "present timer: no SDL_GetVersion\n");
    std::abort();
  }
  next(version);
}
