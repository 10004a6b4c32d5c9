// libpelmora_pass_timer.so: preloaded into `pelmora` by the frame report (LD_PRELOAD), it times
// every render pass of the frame's primary command buffers with timestamp queries, without a line
// of the engine changed. The Vulkan entry points the engine calls are taken here first and passed
// on to the loader's:
//   vkAllocateCommandBuffers  remembers which buffers are primary and their device;
//   vkBeginCommandBuffer      reads the times of the buffer's last recording (it is no longer
//                             pending when it is recorded again; times not available are
//                             skipped), writes them out, and resets the buffer's query pool;
//   vkCmdBeginRenderPass      a timestamp before the pass (bottom of pipe: lavapipe flushes the
//                             work before it first), with the pass's call site and size;
//   vkCmdEndRenderPass        a timestamp after the pass;
//   vkEndCommandBuffer        a last timestamp.
// Each recorded frame becomes one line per pass in the file named by PELMORA_PASS_TIMES:
//   pass <frame> <index> <width>x<height> <nanoseconds in the pass> <nanoseconds before it since the
//        last timestamp> <call site: module+offset of the four callers above beginRenderPass>
//        <nanoseconds of the pass's begin (its clears)> <nanoseconds of its end (resolves, stores)>
//   frame <frame> <nanoseconds from the buffer's first to its last timestamp> <passes>
//         <nanoseconds after the last pass> <the first timestamp itself>
// On lavapipe a timestamp is the steady clock's nanoseconds when the rasteriser reached it, so the
// last field can be put beside the present timer's times.
// Only buffers with at least one render pass are written. A tool, not part of the engine.
#include <dlfcn.h>
#include <execinfo.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kMaxQueries = 8192;
// With PELMORA_DRAW_TIMES set, every draw inside a pass is timed as well (each then rasterised
// on its own: the passes take longer, the shares of their draws are what this is for).
const bool drawsTimed = std::getenv("PELMORA_DRAW_TIMES") != nullptr;

struct PassRecord {
  std::string site;
  uint32_t width = 0, height = 0;
  uint32_t beginQuery = 0, endQuery = 0;
  uint32_t begunQuery = 0, endingQuery = 0;  // after vkCmdBeginRenderPass, before vkCmdEndRenderPass
};

struct DrawRecord {
  std::string site;
  size_t pass = 0;
  uint32_t beginQuery = 0, endQuery = 0;
};

struct BufferState {
  VkDevice device = VK_NULL_HANDLE;
  VkQueryPool pool = VK_NULL_HANDLE;
  uint32_t used = 0;
  bool recorded = false;
  std::vector<PassRecord> passes;
  std::vector<DrawRecord> draws;
  uint32_t lastQuery = 0;
};

std::mutex mutex;
std::unordered_map<VkCommandBuffer, BufferState> buffers;
FILE* output = nullptr;
uint64_t frameNumber = 0;

template <class F>
F next(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    std::fprintf(stderr, "pass timer: no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

FILE* outputFile() {
  if (!output) {
    const char* path = std::getenv("PELMORA_PASS_TIMES");
    output = std::fopen(path ? path : "/dev/null", "a");
  }
  return output;
}

std::string callSite(int from = 2, int depth = 4) {
  void* frames[12];
  const int count = backtrace(frames, 12);
  std::string site;
  // frames[0] is this file, frames[1] the engine's beginRenderPass.
  for (int i = from; i < count && i < from + depth; ++i) {
    Dl_info info{};
    char text[256];
    if (dladdr(frames[i], &info) && info.dli_fname) {
      const char* base = info.dli_fname;
      for (const char* c = info.dli_fname; *c; ++c)
        if (*c == '/') base = c + 1;
      std::snprintf(text, sizeof text, "%s%s+0x%lx", i == from ? "" : ",", base,
                    static_cast<unsigned long>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase) - 1));
    } else {
      std::snprintf(text, sizeof text, "%s?", i == from ? "" : ",");
    }
    site += text;
  }
  return site;
}

uint32_t writeTimestamp(VkCommandBuffer buffer, BufferState& state) {
  if (state.used >= kMaxQueries) return kMaxQueries;
  static auto write = next<PFN_vkCmdWriteTimestamp>("vkCmdWriteTimestamp");
  write(buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, state.pool, state.used);
  return state.used++;
}

// The times of the buffer's last recording, written out (the buffer is not pending).
void writeLastRecording(BufferState& state) {
  if (!state.recorded || state.passes.empty() || state.used < 2) return;
  std::vector<uint64_t> times(state.used);
  static auto results = next<PFN_vkGetQueryPoolResults>("vkGetQueryPoolResults");
  if (results(state.device, state.pool, 0, state.used, times.size() * sizeof(uint64_t), times.data(), sizeof(uint64_t),
              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
    return;
  }
  FILE* file = outputFile();
  const uint64_t frame = ++frameNumber;
  uint32_t previous = 0;
  for (size_t i = 0; i < state.passes.size(); ++i) {
    const PassRecord& pass = state.passes[i];
    if (pass.endQuery >= state.used || pass.beginQuery >= state.used) break;
    std::fprintf(file, "pass %llu %zu %ux%u %llu %llu %s %llu %llu\n", static_cast<unsigned long long>(frame), i,
                 pass.width, pass.height, static_cast<unsigned long long>(times[pass.endQuery] - times[pass.beginQuery]),
                 static_cast<unsigned long long>(times[pass.beginQuery] - times[previous]), pass.site.c_str(),
                 static_cast<unsigned long long>(times[pass.begunQuery] - times[pass.beginQuery]),
                 static_cast<unsigned long long>(times[pass.endQuery] - times[pass.endingQuery]));
    previous = pass.endQuery;
  }
  size_t drawPass = state.passes.size();
  uint32_t lastEnd = 0;
  for (const DrawRecord& draw : state.draws) {
    if (draw.endQuery >= state.used) break;
    // The time since the last draw's end in the same pass (or the pass's begin) before this one.
    if (draw.pass != drawPass) lastEnd = draw.pass < state.passes.size() ? state.passes[draw.pass].begunQuery : 0;
    drawPass = draw.pass;
    std::fprintf(file, "draw %llu %zu %llu %s %llu\n", static_cast<unsigned long long>(frame), draw.pass,
                 static_cast<unsigned long long>(times[draw.endQuery] - times[draw.beginQuery]), draw.site.c_str(),
                 static_cast<unsigned long long>(times[draw.beginQuery] - times[lastEnd]));
    lastEnd = draw.endQuery;
  }
  std::fprintf(file, "frame %llu %llu %zu %llu %llu\n", static_cast<unsigned long long>(frame),
               static_cast<unsigned long long>(times[state.lastQuery] - times[0]), state.passes.size(),
               static_cast<unsigned long long>(times[state.lastQuery] - times[previous]),
               static_cast<unsigned long long>(times[0]));
  std::fflush(file);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* commandBuffers) {
  static auto real = next<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers");
  const VkResult result = real(device, info, commandBuffers);
  if (result != VK_SUCCESS || info->level != VK_COMMAND_BUFFER_LEVEL_PRIMARY) return result;
  std::lock_guard lock(mutex);
  for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
    BufferState& state = buffers[commandBuffers[i]];
    state.device = device;
    state.recorded = false;
  }
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info) {
  static auto real = next<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer");
  const VkResult result = real(buffer, info);
  if (result != VK_SUCCESS) return result;
  std::lock_guard lock(mutex);
  auto found = buffers.find(buffer);
  if (found == buffers.end()) return result;
  BufferState& state = found->second;
  writeLastRecording(state);
  if (state.pool == VK_NULL_HANDLE) {
    VkQueryPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    poolInfo.queryType = VK_QUERY_TYPE_TIMESTAMP;
    poolInfo.queryCount = kMaxQueries;
    static auto create = next<PFN_vkCreateQueryPool>("vkCreateQueryPool");
    if (create(state.device, &poolInfo, nullptr, &state.pool) != VK_SUCCESS) return result;
  }
  static auto reset = next<PFN_vkCmdResetQueryPool>("vkCmdResetQueryPool");
  reset(buffer, state.pool, 0, kMaxQueries);
  state.used = 0;
  state.passes.clear();
  state.draws.clear();
  state.recorded = false;
  writeTimestamp(buffer, state);
  return result;
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderPass(VkCommandBuffer buffer, const VkRenderPassBeginInfo* info,
                                                VkSubpassContents contents) {
  static auto real = next<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass");
  {
    std::lock_guard lock(mutex);
    auto found = buffers.find(buffer);
    if (found != buffers.end() && found->second.pool != VK_NULL_HANDLE) {
      PassRecord pass;
      pass.site = callSite();
      pass.width = info->renderArea.extent.width;
      pass.height = info->renderArea.extent.height;
      pass.beginQuery = writeTimestamp(buffer, found->second);
      found->second.passes.push_back(pass);
    }
  }
  real(buffer, info, contents);
  std::lock_guard lock(mutex);
  auto found = buffers.find(buffer);
  if (found != buffers.end() && found->second.pool != VK_NULL_HANDLE && !found->second.passes.empty()) {
    found->second.passes.back().begunQuery = writeTimestamp(buffer, found->second);
  }
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRenderPass(VkCommandBuffer buffer) {
  static auto real = next<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass");
  std::lock_guard lock(mutex);
  auto found = buffers.find(buffer);
  const bool timed = found != buffers.end() && found->second.pool != VK_NULL_HANDLE && !found->second.passes.empty();
  if (timed) found->second.passes.back().endingQuery = writeTimestamp(buffer, found->second);
  real(buffer);
  if (timed) found->second.passes.back().endQuery = writeTimestamp(buffer, found->second);
}

VKAPI_ATTR VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer buffer) {
  static auto real = next<PFN_vkEndCommandBuffer>("vkEndCommandBuffer");
  {
    std::lock_guard lock(mutex);
    auto found = buffers.find(buffer);
    if (found != buffers.end() && found->second.pool != VK_NULL_HANDLE) {
      found->second.lastQuery = writeTimestamp(buffer, found->second);
      found->second.recorded = found->second.lastQuery < kMaxQueries;
    }
  }
  return real(buffer);
}

// Timed draws: the call site from the engine's function that recorded the draw outwards.
#define PASS_TIMER_DRAW(name, PARAMETERS, ARGUMENTS)                                     \
  VKAPI_ATTR void VKAPI_CALL name PARAMETERS {                                           \
    static auto real = next<PFN_##name>(#name);                                          \
    if (!drawsTimed) return real ARGUMENTS;                                              \
    std::unique_lock lock(mutex);                                                        \
    auto found = buffers.find(buffer);                                                   \
    if (found == buffers.end() || found->second.pool == VK_NULL_HANDLE) {                \
      lock.unlock();                                                                     \
      return real ARGUMENTS;                                                             \
    }                                                                                    \
    DrawRecord draw;                                                                     \
    draw.site = callSite(1, 7);                                                          \
    draw.pass = found->second.passes.empty() ? 0 : found->second.passes.size() - 1;      \
    draw.beginQuery = writeTimestamp(buffer, found->second);                             \
    real ARGUMENTS;                                                                      \
    draw.endQuery = writeTimestamp(buffer, found->second);                               \
    found->second.draws.push_back(draw);                                                 \
  }

PASS_TIMER_DRAW(vkCmdDraw, (VkCommandBuffer buffer, uint32_t vertices, uint32_t instances, uint32_t firstVertex,
                            uint32_t firstInstance),
                (buffer, vertices, instances, firstVertex, firstInstance))
PASS_TIMER_DRAW(vkCmdDrawIndexed, (VkCommandBuffer buffer, uint32_t indices, uint32_t instances, uint32_t firstIndex,
                                   int32_t vertexOffset, uint32_t firstInstance),
                (buffer, indices, instances, firstIndex, vertexOffset, firstInstance))

}  // extern "C"
