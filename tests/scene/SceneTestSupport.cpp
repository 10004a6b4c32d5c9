#include "SceneTestSupport.h"

#include "render/CacheTestSupport.h"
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
  if (withCache) cache = render_test::sharedCache().cache.get();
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
