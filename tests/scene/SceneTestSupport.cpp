#include "SceneTestSupport.h"

#include "render/CacheTestSupport.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "scripting/ScriptingTestSupport.h"

namespace scene_test {

std::unique_ptr<VXLuaEnvironment> makeEnvironment() {
  auto environment = std::make_unique<VXLuaEnvironment>(scripting_test::scriptsFolder(), "MainThread");
  // The tests' scripts write vectors and matrices as the game's scripts do.
  scripting_test::run(*environment, "vxm = vxrequire('common/vxm')");
  return environment;
}

WorldParts::WorldParts(bool withCache) : environment(makeEnvironment()) {
  screen.setWindowSize(1920.0f, 1080.0f);
  screen.setRenderSize(1920.0f, 1080.0f);
  if (withCache) {
    cache = render_test::sharedCache().cache.get();
    // The application gives its cache the ambient occlusion's noise; the shared one has none.
    if (!cache->randomDirectionTexture) {
      static PixelTexture* noise = [] {
        std::vector<uint8_t> pixels(4 * 4 * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 97 + 31) % 256);
        return new PixelTexture(render_test::sharedCache().cache->context, glm::ivec2(4, 4), pixels);
      }();
      cache->randomDirectionTexture = noise;
    }
  }
}

WorldParts::~WorldParts() = default;

ApplicationWorldArguments WorldParts::arguments() {
  ApplicationWorldArguments arguments;
  arguments.luaEnvironment = environment.get();
  arguments.randomGenerator = &generator;
  arguments.screenInfo = &screen;
  arguments.cache = cache;
  arguments.vrState = &vrState;
  arguments.playerID = playerID;
  return arguments;
}

std::unique_ptr<World> WorldParts::makeWorld() {
  std::unique_ptr<ApplicationWorld> made = makeWorldFactory(&host)(arguments());
  return std::unique_ptr<World>(static_cast<World*>(made.release()));
}

}  // namespace scene_test
