// The application against its baselines, each pair on the same objects in one run (compare them as
// ratios):
// - the idle main-menu frame beside the Vulkan core's minimal clear-and-present frame on the same
//   window and swapchain (vsync off, so that both measure their work and not the display's pace),
//   and beside the render tests' frame harness recording the same passes (cache uploads, main
//   target, bloom check and draw, final output, camera block) over the application's own context
//   and cache;
// - the rebuild of the main-thread Lua side beside building and destroying a bare environment, a
//   mod manager and a cache in a loop (the rebuild's three heaviest parts);
// - 10,000 pushed key events handed to "keyChanged" of "mainThread/eventManager" by the event
//   manager's pump beside the same events taken with SDL_PollEvent and handed to it by raw
//   lua_pcall (and, as a lower bound, the raw hand-overs alone without SDL's queue);
// - the random-direction texture's pixels beside the bare 16,777,216 MurmurHash3 calls they make.
// Run under Xvfb with lavapipe (see tools/test.sh for the environment). The save folder is a fresh
// temporary one unless PELMORA_KEEP_XDG_DATA_HOME is set.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "app/storefront/VXSteam.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "platform/MessageBox.h"
#include "render/FrameHarness.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

Controller& controller() {
  static Controller* shared = [] {
    auto* c = new Controller();
    c->setVsync(false);
    c->frame(0.0);  // the swapchain rebuilt without vsync
    return c;
  }();
  return *shared;
}

void BM_IdleMenuFrame(benchmark::State& state) {
  Controller& c = controller();
  for (auto _ : state) c.frame(0.0);
}
BENCHMARK(BM_IdleMenuFrame)->Unit(benchmark::kMillisecond);

// The renderer's least frame: begin, the output pass cleared, submit, present.
void BM_ClearAndPresentFrame(benchmark::State& state) {
  VulkanContext& context = *controller().vulkanContext;
  for (auto _ : state) {
    if (!context.beginFrame()) continue;
    context.frameCommandBuffers->beginOutputRenderPass();
    context.frameCommandBuffers->endRenderPass();
    context.submitFrame();
    context.presentFrame();
  }
}
BENCHMARK(BM_ClearAndPresentFrame)->Unit(benchmark::kMillisecond);

// The same passes through the render tests' harness, on the application's context and cache.
void BM_FrameHarnessSamePasses(benchmark::State& state) {
  Controller& c = controller();
  render_test::FrameHarness harness(*c.vulkanContext, *c.cache);
  for (auto _ : state) harness.runFrame({0.0f, 0.0f, 0.0f, 1.0f});
}
BENCHMARK(BM_FrameHarnessSamePasses)->Unit(benchmark::kMillisecond);

void BM_RebuildMainThreadLua(benchmark::State& state) {
  Controller& c = controller();
  for (auto _ : state) c.rebuildMainThreadLua();
}
BENCHMARK(BM_RebuildMainThreadLua)->Unit(benchmark::kMillisecond);

// The baseline: an environment, a mod manager and a cache made and destroyed, as the rebuild
// makes and destroys them (after the device is idle).
void BM_BareEnvironmentModManagerAndCache(benchmark::State& state) {
  Controller& c = controller();
  for (auto _ : state) {
    vkDeviceWaitIdle(c.vulkanContext->device);
    auto environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
    lua_State* L = environment->state();
    auto modManager = std::make_unique<ModManager>(environment.get(), LuaRef(L), LuaRef(L), LuaRef(L),
                                                   c.steam->workshopFoldersTable(L), c.additionalModSearchPaths);
    auto cache = std::make_unique<VXCache>(c.vulkanContext.get(), environment.get(), modManager.get(),
                                           c.materialTable.get(), c.appDatabase, c.cameraUBOs.get(), c.steam.get(),
                                           c.randomDirectionTexture.get(), false, nullptr);
    vkDeviceWaitIdle(c.vulkanContext->device);
    cache.reset();
    environment.reset();
    modManager.reset();
  }
}
BENCHMARK(BM_BareEnvironmentModManagerAndCache)->Unit(benchmark::kMillisecond);

constexpr int kKeyEvents = 10000;

std::vector<SDL_Event> keyEvents() {
  std::vector<SDL_Event> events(kKeyEvents);
  for (int i = 0; i < kKeyEvents; ++i) {
    SDL_Event& event = events[i];
    event.type = i % 2 ? SDL_KEYUP : SDL_KEYDOWN;
    event.key.windowID = SDL_GetWindowID(controller().window);
    event.key.state = i % 2 ? SDL_RELEASED : SDL_PRESSED;
    event.key.repeat = 0;
    event.key.keysym.sym = SDLK_a + (i / 2) % 26;
  }
  return events;
}

void BM_KeyEventsThroughThePump(benchmark::State& state) {
  Controller& c = controller();
  const std::vector<SDL_Event> events = keyEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  for (auto _ : state) {
    state.PauseTiming();
    for (SDL_Event event : events) SDL_PushEvent(&event);
    state.ResumeTiming();
    c.eventManager->pollEvents();
  }
  state.SetItemsProcessed(state.iterations() * kKeyEvents);
}
BENCHMARK(BM_KeyEventsThroughThePump)->Unit(benchmark::kMillisecond);

// One raw hand-over: the module table from its registry slot, the function by name, the same
// arguments, lua_pcall without a message handler.
bool rawKeyChanged(lua_State* L, int moduleRef, const SDL_Event& event) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, moduleRef);
  lua_getfield(L, -1, "keyChanged");
  lua_pushvalue(L, -2);
  lua_pushboolean(L, event.type == SDL_KEYDOWN);
  lua_pushinteger(L, event.key.keysym.sym);
  lua_pushinteger(L, EventManager::modifierCode(SDL_GetModState()));
  lua_pushboolean(L, event.key.repeat != 0);
  if (lua_pcall(L, 5, 1, 0) != 0) return false;
  lua_pop(L, 2);
  return true;
}

// The baseline: the same pushed events taken with SDL_PollEvent and handed over by raw lua_pcall.
void BM_KeyEventsPolledByRawLuaCall(benchmark::State& state) {
  Controller& c = controller();
  const std::vector<SDL_Event> events = keyEvents();
  lua_State* L = c.luaEnvironment->state();
  const int moduleRef = c.luaEnvironment->getModule("mainThread/eventManager")->moduleValue()->registryRef();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  for (auto _ : state) {
    state.PauseTiming();
    for (SDL_Event event : events) SDL_PushEvent(&event);
    state.ResumeTiming();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) continue;
      if (!rawKeyChanged(L, moduleRef, event)) {
        state.SkipWithError(lua_tostring(L, -1));
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyEvents);
}
BENCHMARK(BM_KeyEventsPolledByRawLuaCall)->Unit(benchmark::kMillisecond);

// The Lua hand-over alone, without SDL's queue (a lower bound).
void BM_KeyEventsByRawLuaCallAlone(benchmark::State& state) {
  Controller& c = controller();
  const std::vector<SDL_Event> events = keyEvents();
  lua_State* L = c.luaEnvironment->state();
  const int moduleRef = c.luaEnvironment->getModule("mainThread/eventManager")->moduleValue()->registryRef();
  for (auto _ : state) {
    for (const SDL_Event& event : events) {
      if (!rawKeyChanged(L, moduleRef, event)) {
        state.SkipWithError(lua_tostring(L, -1));
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyEvents);
}
BENCHMARK(BM_KeyEventsByRawLuaCallAlone)->Unit(benchmark::kMillisecond);

void BM_RandomDirectionPixels(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> pixels = randomDirectionPixels();
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_RandomDirectionPixels)->Unit(benchmark::kMillisecond);

// The hashes alone: the same 8-byte keys and seeds, 16,777,216 calls.
void BM_RandomDirectionHashesOnly(benchmark::State& state) {
  constexpr uint32_t kSeeds[4] = {48916u, 3454633u, 6753657u, 545437653u};
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint64_t key = 0; key < 16777216u; ++key) {
      uint32_t hash = 0;
      murmurHash3_x86_32(&key, 8, kSeeds[key & 3], &hash);
      sum += hash;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RandomDirectionHashesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PELMORA_KEEP_XDG_DATA_HOME")) {
    char folder[] = "/tmp/pelmora-app-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    setenv("XDG_DATA_HOME", folder, 1);
  }
  platform::setMessageBoxHook([](platform::MessageBoxKind, const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
