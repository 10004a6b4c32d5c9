#pragma once
// The camera uniform block most drawables bind: 288 bytes per camera, one persistently mapped,
// host-coherent uniform buffer per swapchain image, rewritten for the acquired image once per
// frame. With VR there are two cameras (one per eye); double-buffered drawables bind the second
// camera's buffers in their second family of descriptor sets. Also the shadow bias matrix shared
// by the scene renderers.
//
// The application creates one CameraUBO on the main thread right after the Vulkan context and
// keeps it for the rest of the process; everything here runs on the main thread.
//
// Block layout (floats, four-by-four matrices column-major), s = CAMERA_POSITION_SCALE:
//   0   projection P
//   64  view V
//   128 V with its translation column replaced by (V[3].xyz * s, 1)
//   192 the rotation of V (columns 0 to 2 with their fourth element 0; column 3 (0, 0, 0, 1))
//   256 the camera position: inverse(V)[3].xyz * s, 1
//   272 M x (the camera position at 256), M the caller's extra matrix

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/GpuResources.h"

class VulkanContext;

// 1e5 x 2^-23: camera translations reach the GPU in render units of 100000 per 2^23 planet units.
inline constexpr double CAMERA_POSITION_SCALE = 0.011920928955078125;
inline constexpr size_t CAMERA_BLOCK_SIZE = 288;

using CameraBlock = std::array<float, CAMERA_BLOCK_SIZE / sizeof(float)>;

// The block of one camera.
CameraBlock cameraBlock(const glm::mat4& projection, const glm::mat4& view, const glm::mat4& extra);

class CameraUBO {
 public:
  // Per camera (two when `twoCameras`, else one) a zeroed block and one 288-byte uniform buffer
  // per swapchain image, labelled "CameraUBO", holding that block.
  CameraUBO(VulkanContext* context, bool twoCameras);
  // The buffers go to the deferred release.
  ~CameraUBO();
  CameraUBO(const CameraUBO&) = delete;
  CameraUBO& operator=(const CameraUBO&) = delete;

  // Builds each camera's block and copies it into that camera's buffer of swapchain image
  // `imageIndex` (camera 1 from P2 and V2, only when there are two cameras). Called once per frame
  // for the acquired image, before the frame is submitted.
  void updateCameraUBO(uint32_t imageIndex, const glm::mat4& P, const glm::mat4& V, const glm::mat4& P2,
                       const glm::mat4& V2, const glm::mat4& M);

  // Per camera, one buffer per swapchain image; the second list is empty with one camera.
  std::array<std::vector<VMABuffer>, 2> buffers;
  std::array<CameraBlock, 2> blocks{};
  VulkanContext* context;
  bool twoCameras;
};

// Clip-space x and y from -1..1 to 0..1, depth unchanged: the scene renderers multiply it on the
// left of each shadow cascade's light matrix.
inline const glm::dmat4 shadowBiasMatrix(glm::dvec4(0.5, 0.0, 0.0, 0.0), glm::dvec4(0.0, 0.5, 0.0, 0.0),
                                         glm::dvec4(0.0, 0.0, 1.0, 0.0), glm::dvec4(0.5, 0.5, 0.0, 1.0));
