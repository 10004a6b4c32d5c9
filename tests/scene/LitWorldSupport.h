#pragma once
// A world with its lighting, terrain and sky made in the test, drawn by the application's frame
// (the render tests' FrameHarness) at a small render size, with a terrain producer that owns real
// dynamic buffers and a material texture, uploads them through its own transfer producer and
// pushes terrain frames into the terrain renderer's queue as the client terrain does.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "SceneTestSupport.h"
#include "logic/ClientTerrainRenderData.h"
#include "render/AsyncTransfers.h"
#include "render/DynamicResources.h"
#include "render/FrameHarness.h"
#include "render/TextureReader.h"

class LightingManager;
class PixelTexture;

namespace scene_test {

// The planet point every test scene stands on, and its up direction.
inline const glm::dvec3 kSceneOrigin{0.0, 0.0, 1.0};
// One metre in world units.
inline constexpr double kMetre = 1.0 / 8388608.0;

// The terrain side of a scene: per level a mesh, a sea buffer, and one material texture.
class TerrainTestProducer {
 public:
  TerrainTestProducer(VulkanContext* context, int32_t levelCount);
  ~TerrainTestProducer();

  // A flat square of 2 x 2 triangles at the finest level's 48-byte format, `halfSize` world units
  // to each side of kSceneOrigin, `below` world units under the tangent plane, in `colour`.
  void writeFinestPatch(double halfSize, double below, const glm::u8vec4& colour);
  // A square of the 36-byte format at `level`, the same shape.
  void writeLowPatch(int32_t level, double halfSize, double below);
  // The sea at `level`: two triangles on the tangent plane covering x in [0, halfSize] and y in
  // [-halfSize, 0] about kSceneOrigin.
  void writeSea(int32_t level, double halfSize);
  // Every texel of the material texture.
  void fillMaterial(const glm::u8vec4& colour);
  // Records what was written since the last upload, has the frames run until the transfer is
  // acknowledged (`runFrame` draws one application frame), and returns the terrain frame that
  // names the newest uploads.
  template <class RunFrame>
  ClientTerrainRenderData upload(RunFrame runFrame) {
    recordUploads();
    for (int i = 0; i < 20 && !producer.takeAcknowledgements(); ++i) runFrame();
    return frame();
  }
  ClientTerrainRenderData frame();

  VulkanContext* context;
  int32_t levelCount;
  AsyncTransferProducer producer;
  std::vector<std::unique_ptr<DynamicMeshBuffer>> meshes;
  std::vector<std::unique_ptr<DynamicBuffer>> seas;
  std::unique_ptr<DynamicTexture> material;
  std::vector<bool> written;
  BufferReleaseList releases;

 private:
  void recordUploads();
};

// The frame's share of a world, as the application records it.
class WorldLayer : public render_test::FrameLayer {
 public:
  explicit WorldLayer(World* world) : world(world) {}
  void prepare(FrameCommandBuffers& frame, const RenderPassInfo&) override;
  void draw(FrameCommandBuffers& frame) override { world->renderMainPass(frame, 0); }
  void updateUniforms() override;
  World* world;
};

// A world at kSceneOrigin, loaded, with its lighting manager, sky and terrain renderer, and the
// main render target at `width` x `height` (restored afterwards). The camera stands `height`
// metres above the ground looking along +x with +z up, at noon.
struct LitWorld {
  LitWorld(int32_t levelCount, uint32_t width, uint32_t height, double cameraMetres);
  ~LitWorld();
  // Moves the camera `metres` above the planet point `ground`, looking level along `forward`
  // (made horizontal there), as the constructor places it above kSceneOrigin.
  void placeCamera(const glm::dvec3& ground, const glm::dvec3& forward, double metres);
  // One application frame.
  void runFrame();
  // The main target's colour, four floats per pixel, row 0 first.
  std::vector<float> readMainTarget();
  glm::vec4 pixel(const std::vector<float>& texels, int x, int y) const;

  WorldParts parts{true};
  std::unique_ptr<World> world;
  VulkanContext& context;
  uint32_t width, height;
  uint32_t previousWidth, previousHeight;
  // The ambient occlusion's noise (the shared cache has none).
  std::unique_ptr<PixelTexture> noise;
  std::unique_ptr<render_test::FrameHarness> harness;
  std::unique_ptr<WorldLayer> layer;
  std::unique_ptr<render_test::TextureReader> reader;
  std::unique_ptr<TerrainTestProducer> terrain;
};

}  // namespace scene_test
