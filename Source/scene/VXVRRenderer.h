#pragma once
// The VR pointer: a ray from the pointer hand, a point where it hits, and a teleport ray from the
// other hand, drawn into each eye's pass after the world and the views.
//
// The application makes it at start-up only while VR is active (which nothing in this engine
// switches on), calls updatePointer once per frame after the eye passes, and draw inside each
// eye's pass. Poses are the VR state's, in metres of the tracking space; s = 100000 x 2^-23 takes
// them to the space the drawables are drawn in.
//
// Main thread only.

#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "render/GpuResources.h"

class FrameCommandBuffers;
class VRState;
class VulkanContext;
class VXCache;
class VXDrawable;
class World;

class VXVRRenderer {
 public:
  // Metres of the tracking space to drawing units: 100000 x 2^-23.
  static constexpr double kTrackingScale = 100000.0 / 8388608.0;
  // The block "v0" of each drawable: model matrix, colour.
  struct PointerBlock {
    glm::mat4 model;
    glm::vec4 colour;
  };
  static_assert(sizeof(PointerBlock) == 80);

  VXVRRenderer(VRState* vrState, VXCache* cache);
  ~VXVRRenderer();
  VXVRRenderer(const VXVRRenderer&) = delete;
  VXVRRenderer& operator=(const VXVRRenderer&) = delete;

  // What the next draws show, from the poses, the world (null without one) and the pointer's
  // length in metres and whether it hit.
  void updatePointer(World* world, double pointerLength, bool pointerHit);
  // The pointer, point and teleport draws that updatePointer asked for, into the open eye pass.
  void draw(FrameCommandBuffers& frame, int32_t eye);

  // The blocks last written for the current image.
  PointerBlock pointerBlock{};
  PointerBlock pointBlock{};
  PointerBlock teleportBlock{};

  VulkanContext* vulkanContext;
  VRState* vrState;
  VMABuffer pointerLineBuffer;   // "VXVRRenderer a"
  std::unique_ptr<VXDrawable> pointerDrawable;  // "vrPointer"
  VMABuffer pointBuffer;         // "VXVRRenderer b"
  std::unique_ptr<VXDrawable> pointDrawable;    // "vrPoint"
  VMABuffer teleportLineBuffer;  // "VXVRRenderer c"
  std::unique_ptr<VXDrawable> teleportDrawable;  // "vrPointer"
  bool showTeleport = false;
  bool showPointer = false;
  bool showPoint = false;

 private:
  void write(VXDrawable& drawable, const PointerBlock& block);
};
