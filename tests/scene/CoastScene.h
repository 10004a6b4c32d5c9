#pragma once
// A new local world of seed "pelmora" in the run's save folder, through the engine's own internal
// server, logic thread, client terrain and objects, drawn by the application's frame at 320 x 180
// in the shared window: the player stands 2 m above a coast point (land under it and 10 m ahead,
// sea within 300 m ahead, the land before it low enough that the sea shows above it) looking level
// out to sea, the sun high, no cloud, and the world mod "redCrate" of the tests' mod folder has put
// a red crate 6 m ahead. The mod keeps its world bare (no transient trees, grass or rocks), so that
// nothing stands between the player and the sea.
//
// The coast point comes from the terrain generator's own height query for the world's seed,
// before the world starts, so that the mod's server script can place the crate as the world opens.
// The mod's scripts (its material, model and object type, and the crate's placement) are loaded
// where each environment would read a mod's tables: the server's before its world opens, the
// logic thread's as soon as its environment is made, the main thread's before the load. As the
// application does when it rebuilds its environment for a world, the world draws through a resource
// cache and material table of that environment: the shared test cache knows neither the crate's
// model nor its paint, and drew no crate.
//
// Used by the world's pixel tests and by the screenshot tool; main thread only. The window and the
// main render target get their previous sizes back when the scene goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "LitWorldSupport.h"
#include "SceneTestSupport.h"

class MaterialTable;
class VXCache;

namespace scene_test {

// Where the player stands and looks, from the height query alone.
struct CoastView {
  glm::dvec3 ground{0.0};   // the planet point under the player (on the terrain)
  glm::dvec3 forward{0.0};  // unit, level (perpendicular to the up direction at `ground`)
  glm::dvec3 crateGround{0.0};  // the terrain point 6 m ahead, under the crate's centre
  double seaDistance = 0.0;  // metres ahead to the first sea
  glm::dvec3 seaEdge{0.0};  // the sea surface where the sea begins ahead
  glm::dvec3 farSea{0.0};   // the sea surface 3 km ahead (sea all the way from `seaEdge`)
  // The land's top edge as the eye sees it: the terrain point ahead, before the sea, highest in the
  // level view. The sea shows between it and `farSea`.
  glm::dvec3 landEdge{0.0};
};

// The first coast view found walking from a fixed direction over the planet of `seed`; throws
// std::runtime_error when none is found.
CoastView findCoastView(int32_t seed);

// Why the window's pixels (0x00RRGGBB, row 0 at the top) cannot be a drawn frame of the scene: none
// read, one colour everywhere (nothing drawn, or the frame read from a window that was not
// shown), or a black pixel in the top quarter, where the sky is. Empty when none of these holds.
std::string undrawnFrameFault(const std::vector<uint32_t>& pixels, int width, int height);

class CoastScene {
 public:
  static constexpr uint32_t kWidth = 320;
  static constexpr uint32_t kHeight = 180;
  static constexpr double kEyeMetres = 2.0;
  static constexpr double kCrateMetresAhead = 6.0;

  CoastScene();
  ~CoastScene();

  // Starts the world and drives it (fixed steps, then application frames) until it is displayable,
  // then sets the sun and clears the sky. False with `failure` set when it does not get there.
  bool start(std::string& failure);
  // One fixed step of the world followed by one application frame.
  void step();
  // The steps taken since start.
  int steps = 0;
  // The window's pixels, 0x00RRGGBB, row 0 at the top.
  std::vector<uint32_t> captureWindow(int& width, int& height);
  // The pixel of a planet point in the window (x right, y down), as the player's level view
  // projects it.
  glm::dvec2 pixelOf(const glm::dvec3& point) const;
  // The pixel of the crate's centre in the window.
  glm::dvec2 crateCentrePixel() const { return pixelOf(crateCentre); }
  // The sun's height above the horizon at the player, in degrees.
  double sunElevationDegrees() const;

  WorldParts parts{true};
  std::unique_ptr<VXLuaEnvironment> loadingEnvironment;
  // The world's material table and resource cache, made over the loading environment.
  std::unique_ptr<MaterialTable> materials;
  std::unique_ptr<VXCache> cache;
  RandomNumberGenerator loadingGenerator{11};
  std::unique_ptr<World> world;
  CoastView view;
  glm::dvec3 eye{0.0};
  glm::dvec3 crateCentre{0.0};

 private:
  void writeMod(const std::string& modFolder);
  void placePlayer();
  void chooseSunTime();

  VulkanContext& context;
  uint32_t previousWidth, previousHeight;
  int previousWindowWidth = 0, previousWindowHeight = 0;
  std::unique_ptr<render_test::FrameHarness> harness;
  std::unique_ptr<WorldLayer> layer;
  std::string modScripts;
};

}  // namespace scene_test
