#include "CoastScene.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "common/LuaSearchPath.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/ServerWorld.h"
#include "terrain/MaterialTable.h"
#include "terrain/PlanetTestSupport.h"

namespace scene_test {

namespace {

constexpr const char* kSeed = "pelmora";
constexpr const char* kModName = "redCrate";

// ---- The coast, from the height query alone ----

class HeightQuery {
 public:
  explicit HeightQuery(int32_t seed) : planet(seed) {}
  // Metres above sea level of the terrain under the direction.
  double metres(const glm::dvec3& direction) const {
    return planet.generator->getRawDataAtNormalizedPoint(glm::normalize(direction)).height / kMetre;
  }
  // The terrain point under the direction.
  glm::dvec3 ground(const glm::dvec3& direction) const {
    const glm::dvec3 n = glm::normalize(direction);
    return n * (1.0 + planet.generator->getRawDataAtNormalizedPoint(n).height);
  }

 private:
  planet_test::World planet;
};

// A great circle through `start` heading `heading` (unit, perpendicular to start): the point
// `metres` along it and the level direction of travel there.
struct Circle {
  glm::dvec3 start, heading;
  glm::dvec3 at(double metres) const {
    const double a = metres * kMetre;
    return start * std::cos(a) + heading * std::sin(a);
  }
  glm::dvec3 direction(double metres) const {
    const double a = metres * kMetre;
    return glm::normalize(-start * std::sin(a) + heading * std::cos(a));
  }
};

// How far a point lies above (positive) or below the level view from `eye`, in radians.
double elevation(const glm::dvec3& eye, const glm::dvec3& point) {
  const glm::dvec3 v = point - eye;
  return std::asin(glm::dot(v, glm::normalize(eye)) / glm::length(v));
}

// The least angle the sea must take between the land's edge and the far sea: a few rows of the
// frame at the game's fields of view.
constexpr double kSeaBandRadians = 0.05;

// Land (1.5 m above the sea or more) under the player and for 20 m ahead (the crate stands at 6 m),
// nothing ahead rising to eye height before the sea, sea from where it begins (at most 300 m ahead)
// to 3 km, and the land low enough before the sea that the sea shows above it: the land's top edge
// as the eye sees it (`landEdge`, the land point ahead highest in the view) lies at least
// kSeaBandRadians below the far sea.
bool goodView(const HeightQuery& heights, const Circle& circle, double player, double sea, glm::dvec3& landEdge) {
  const double groundMetres = heights.metres(circle.at(player));
  // Well above the sea, so that no level of the terrain's detail puts it under the water.
  if (groundMetres < 2.0) return false;
  for (double d = 0.0; d <= 20.0; d += 1.0) {
    if (heights.metres(circle.at(player + d)) < 1.5) return false;
  }
  for (double d = 0.0; d < sea - player; d += 2.0) {
    if (heights.metres(circle.at(player + d)) > groundMetres + CoastScene::kEyeMetres - 0.5) return false;
  }
  for (double d = sea - player + 10.0; d <= 300.0; d += 10.0) {
    if (heights.metres(circle.at(player + d)) > -0.5) return false;
  }
  for (double d = 300.0; d <= 3000.0; d += 100.0) {
    if (heights.metres(circle.at(player + d)) > -0.5) return false;
  }
  const glm::dvec3 ground = heights.ground(circle.at(player));
  const glm::dvec3 eye = ground + glm::normalize(ground) * (CoastScene::kEyeMetres * kMetre);
  double edge = -M_PI;
  for (double d = 1.0; d <= sea - player; d += 1.0) {
    const glm::dvec3 point = heights.ground(circle.at(player + d));
    const double e = elevation(eye, point);
    if (e > edge) {
      edge = e;
      landEdge = point;
    }
  }
  return elevation(eye, glm::normalize(circle.at(player + 3000.0))) - edge >= kSeaBandRadians;
}

}  // namespace

CoastView findCoastView(int32_t seed) {
  const HeightQuery heights(seed);
  const glm::dvec3 starts[] = {glm::dvec3(1.0, 0.35, 0.2), glm::dvec3(-0.3, 0.2, 1.0), glm::dvec3(0.2, -0.4, -1.0)};
  for (const glm::dvec3& startDirection : starts) {
    const glm::dvec3 start = glm::normalize(startDirection);
    const glm::dvec3 heading = glm::normalize(glm::cross(start, glm::dvec3(0.0, 1.0, 0.0)));
    const Circle circle{start, heading};
    constexpr double kSearchStep = 500.0;
    const double circumference = 2.0 * M_PI / kMetre;
    double previous = heights.metres(circle.at(0.0));
    for (double along = kSearchStep; along < circumference; along += kSearchStep) {
      const double here = heights.metres(circle.at(along));
      const bool landToSea = previous > 0.0 && here < 0.0;
      previous = here;
      if (!landToSea) continue;
      // The coast to a metre: land at `land`, sea at `sea`.
      double land = along - kSearchStep, sea = along;
      while (sea - land > 1.0) {
        const double middle = 0.5 * (land + sea);
        (heights.metres(circle.at(middle)) > 0.0 ? land : sea) = middle;
      }
      for (double back : {30.0, 45.0, 60.0, 100.0, 150.0, 200.0, 250.0}) {
        const double player = sea - back;
        glm::dvec3 landEdge(0.0);
        if (!goodView(heights, circle, player, sea, landEdge)) continue;
        CoastView view;
        view.ground = heights.ground(circle.at(player));
        view.forward = circle.direction(player);
        view.crateGround = heights.ground(circle.at(player + CoastScene::kCrateMetresAhead));
        view.seaDistance = back;
        view.seaEdge = glm::normalize(circle.at(sea));
        view.farSea = glm::normalize(circle.at(player + 3000.0));
        view.landEdge = landEdge;
        return view;
      }
    }
  }
  throw std::runtime_error("no coast with a clear view to the sea was found");
}

std::string undrawnFrameFault(const std::vector<uint32_t>& pixels, int width, int height) {
  if (pixels.empty() || width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) {
    return "the window could not be read";
  }
  const uint32_t first = pixels.front() & 0xffffffu;
  if (std::all_of(pixels.begin(), pixels.end(), [first](uint32_t p) { return (p & 0xffffffu) == first; })) {
    return fmt::format("the frame is one colour, {:06x}: nothing of the world was drawn", first);
  }
  for (int y = 0; y < height / 4; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((pixels[size_t(y) * size_t(width) + size_t(x)] & 0xffffffu) == 0) {
        return fmt::format("the pixel {},{} in the sky is black", x, y);
      }
    }
  }
  return "";
}

// ---- The server's world with the mod's scripts ----

namespace {

// The engine's own server world, which loads the mod's definitions before it opens (so that its
// object managers read them) and its server script once it is open.
class ModdedServerWorld : public ServerWorld {
 public:
  ModdedServerWorld(Server* server, std::string hostPlayerID, std::vector<std::string> searchPaths,
                    std::string scripts)
      : ServerWorld(server, std::move(hostPlayerID), std::move(searchPaths)), scripts_(std::move(scripts)) {}

  bool createWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID, const std::string& worldName,
                   const std::string& seed, const std::string& serializedWorldGenOptions,
                   const std::vector<std::string>& enabledMods) override {
    pelmora_test::addSearchFolder(*luaEnvironment, scripts_);
    luaEnvironment->getModule("redCrate/definitions");
    if (!ServerWorld::createWorld(luaEnvironment, worldID, worldName, seed, serializedWorldGenOptions, enabledMods)) {
      return false;
    }
    luaEnvironment->getModule("redCrate/server");
    return true;
  }

 private:
  std::string scripts_;
};

std::string vectorText(const glm::dvec3& v) { return fmt::format("vxm.vec3({:.17g}, {:.17g}, {:.17g})", v.x, v.y, v.z); }

// Columns right, up, back of a level view along `forward` at the planet point `at`.
glm::dmat3 levelRotation(const glm::dvec3& at, const glm::dvec3& forward) {
  const glm::dvec3 up = glm::normalize(at);
  const glm::dvec3 ahead = glm::normalize(forward - up * glm::dot(forward, up));
  return glm::dmat3(glm::cross(ahead, up), up, -ahead);
}

std::string matrixText(const glm::dmat3& m) {
  return fmt::format("vxm.mat3({:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g}, {:.17g})",
                     m[0].x, m[0].y, m[0].z, m[1].x, m[1].y, m[1].z, m[2].x, m[2].y, m[2].z);
}

}  // namespace

// ---- The scene ----

CoastScene::CoastScene() : context(*render_test::sharedWindowContext().context) {
  previousWidth = uint32_t(context.mainRenderTarget->width);
  previousHeight = uint32_t(context.mainRenderTarget->height);
  SDL_Window* window = render_test::sharedWindowContext().window;
  SDL_GetWindowSize(window, &previousWindowWidth, &previousWindowHeight);
  SDL_SetWindowSize(window, int(kWidth), int(kHeight));
  vkDeviceWaitIdle(context.device);
  context.recreateMainRenderTarget(kWidth, kHeight);
  parts.screen.setWindowSize(float(kWidth), float(kHeight));
  parts.screen.setRenderSize(float(kWidth), float(kHeight));
}

CoastScene::~CoastScene() {
  vkDeviceWaitIdle(context.device);
  if (harness) harness->layer = nullptr;
  layer.reset();
  world.reset();
  releaseDeferredGpuObjects(&context);
  harness.reset();
  // The world's cache goes once nothing refers to it, before the environment it reads.
  cache.reset();
  releaseDeferredGpuObjects(&context);
  materials.reset();
  SDL_SetWindowSize(render_test::sharedWindowContext().window, previousWindowWidth, previousWindowHeight);
  context.requestSwapchainRecreate();
  context.recreateMainRenderTarget(previousWidth, previousHeight);
}

void CoastScene::writeMod(const std::string& modFolder) {
  std::filesystem::create_directories(modFolder);
  std::filesystem::copy(PELMORA_SCENE_TEST_MODS "/redCrate", modFolder,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  modScripts = modFolder + "/scripts/";
  const glm::dmat3 crateRotation = levelRotation(view.crateGround, view.forward);
  std::ofstream placement(modScripts + "redCrate/placement.lua", std::ios::binary | std::ios::trunc);
  placement << "-- Written by the test: where the red crate stands.\n"
            << "local vxm = vxrequire('common/vxm')\n"
            << "return { pos = " << vectorText(view.crateGround) << ", rotation = " << matrixText(crateRotation)
            << " }\n";
  if (!placement) throw std::runtime_error("the crate's placement could not be written");
}

bool CoastScene::start(std::string& failure) {
  const int32_t seed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(kSeed));
  view = findCoastView(seed);
  const glm::dvec3 up = glm::normalize(view.ground);
  eye = view.ground + up * (kEyeMetres * kMetre);
  crateCentre = view.crateGround + glm::normalize(view.crateGround) * (0.5 * kMetre);
  writeMod(getSavePath(std::string("mods/") + kModName));
  world = parts.makeWorld();
  // As startNewWorld, with the mod's scripts where the server and the logic thread read tables.
  world->isNewWorld = true;
  world->createLogicInterface(WorldLogicSettings{});
  Logic& logic = *world->logicInterface->logic;
  const std::string scripts = modScripts;
  logic.serverWorlds = [scripts](Server* server, const std::string& hostPlayerID,
                                 const std::vector<std::string>& searchPaths) -> std::unique_ptr<ServerWorldInterface> {
    return std::make_unique<ModdedServerWorld>(server, hostPlayerID, searchPaths, scripts);
  };
  logic.environmentPrepared = [scripts](VXLuaEnvironment& environment) {
    pelmora_test::addSearchFolder(environment, scripts);
    environment.getModule("redCrate/definitions");
  };
  logic.createWorld("Coast", kSeed, "", {kModName}, {});

  using Clock = std::chrono::steady_clock;
  const auto joinDeadline = Clock::now() + std::chrono::seconds(240);
  while (!world->readyToLoadWorld() && !world->connectionLost() && Clock::now() < joinDeadline) {
    world->update(kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!world->readyToLoadWorld()) {
    failure = "the world was not ready to load (connection lost: " + std::to_string(world->connectionLost()) + ")";
    return false;
  }

  loadingEnvironment = makeEnvironment();
  pelmora_test::addSearchFolder(*loadingEnvironment, modScripts);
  loadingEnvironment->getModule("redCrate/definitions");
  // As the application does when it rebuilds its environment for a world: a cache and a material
  // table of the new environment, which knows the mod's model and paint.
  materials = std::make_unique<MaterialTable>(*loadingEnvironment);
  cache = std::make_unique<VXCache>(&context, loadingEnvironment.get(), render_test::sharedCache().modManager.get(),
                                    materials.get(), nullptr, render_test::sharedCache().cameraUBO.get(), nullptr,
                                    parts.cache->randomDirectionTexture, false, nullptr);
  harness = std::make_unique<render_test::FrameHarness>(context, *cache);
  // The rebuilt swapchain (at the window's new size) rebuilds the harness's output.
  context.requestSwapchainRecreate();
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, cache.get());
  for (int i = 0; i < 12; ++i) world->update(kStep);
  if (!world->localPlayer) {
    failure = "the world made no local player";
    return false;
  }
  placePlayer();
  world->update(kStep);
  if (!world->loaded()) {
    failure = "the world did not load";
    return false;
  }

  layer = std::make_unique<WorldLayer>(world.get());
  harness->layer = layer.get();
  // The application's camera block carries the world's projection while a world is shown.
  harness->cameraProjection = glm::mat4(world->projectionMatrix);
  const auto displayDeadline = Clock::now() + std::chrono::seconds(240);
  while (!world->isDisplayable() && !world->connectionLost() && Clock::now() < displayDeadline) {
    world->update(kStep);
    if (world->logicInterface->readyToDisplay && !world->terrainRenderer->frameQueue.empty()) {
      harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f});
    } else {
      context.submitAsyncTransfers();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!world->isDisplayable()) {
    failure = "the world did not become displayable (connection lost: " + std::to_string(world->connectionLost()) +
              ", ready to display: " + std::to_string(world->logicInterface->readyToDisplay) + ")";
    return false;
  }
  world->cloudCover = 0.0;
  chooseSunTime();
  return true;
}

void CoastScene::placePlayer() {
  const glm::dmat3 rotation = levelRotation(view.ground, view.forward);
  scripting_test::run(*loadingEnvironment,
                      "local pose = { pos = " + vectorText(eye) + ", rotationMatrix = " + matrixText(rotation) +
                          " }\n"
                          "local localPlayer = vxrequire('mainThread/localPlayer')\n"
                          "localPlayer.bridge.pos = pose.pos\n"
                          "localPlayer.bridge.rotationMatrix = pose.rotationMatrix\n"
                          "localPlayer.bridge:snapPos()\n"
                          "localPlayer.bridge.update = function(dt)\n"
                          "  localPlayer.bridge.pos = pose.pos\n"
                          "  localPlayer.bridge.rotationMatrix = pose.rotationMatrix\n"
                          "end");
  world->localPlayer->approximateHeightAboveTerrain = kEyeMetres * kMetre;
}

namespace {

// The world's sun direction at a world time, as its fixed step computes it with a settled
// smoothing.
glm::dvec3 sunDirectionAt(const World& world, double worldTime, const glm::dvec3& normalizedPosition) {
  double rotation = worldTime * world.sunRotationSpeed;
  if (world.globalTimeZone) rotation += std::atan2(normalizedPosition.z, normalizedPosition.x);
  const double d = 0.41 * std::sin(worldTime * world.yearSpeed * M_PI * 2.0);
  return glm::normalize(glm::dvec3(-std::cos(d) * std::sin(rotation), std::sin(d), std::cos(d) * std::cos(rotation)));
}

}  // namespace

void CoastScene::chooseSunTime() {
  // The highest sun of a year of world time, searched in steps of a fraction of a day.
  const glm::dvec3 up = glm::normalize(eye);
  const double day = 2.0 * M_PI / world->sunRotationSpeed;
  const double year = world->yearSpeed > 0.0 ? 1.0 / world->yearSpeed : day;
  double bestTime = world->worldTime, bestHeight = -2.0;
  for (double t = world->worldTime; t < world->worldTime + year; t += day / 720.0) {
    const double height = glm::dot(sunDirectionAt(*world, t, up), up);
    if (height > bestHeight) {
      bestHeight = height;
      bestTime = t;
    }
  }
  world->worldTime = bestTime;
  world->sunRotation = bestTime * world->sunRotationSpeed;
  if (world->globalTimeZone) world->sunRotation += std::atan2(up.z, up.x);
  world->smoothedSunRotation = world->sunRotation;
  world->sunDirection = sunDirectionAt(*world, bestTime, up);
}

double CoastScene::sunElevationDegrees() const {
  return glm::degrees(std::asin(glm::dot(world->sunDirection, glm::normalize(eye))));
}

void CoastScene::step() {
  ++steps;
  world->update(kStep);
  world->cloudCover = 0.0;
  harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f});
}

std::vector<uint32_t> CoastScene::captureWindow(int& width, int& height) {
  vkDeviceWaitIdle(context.device);
  return render_test::captureWindow(render_test::sharedWindowContext().window, width, height);
}

glm::dvec2 CoastScene::pixelOf(const glm::dvec3& point) const {
  const glm::dmat3 rotation = levelRotation(view.ground, view.forward);
  const glm::dvec3 v = (point - eye) / kMetre;
  const glm::dvec4 camera(glm::dot(v, rotation[0]), glm::dot(v, rotation[1]), glm::dot(v, rotation[2]), 1.0);
  const glm::dvec4 clip = world->projectionMatrix * camera;
  return glm::dvec2((clip.x / clip.w * 0.5 + 0.5) * kWidth, (clip.y / clip.w * 0.5 + 0.5) * kHeight);
}

}  // namespace scene_test
