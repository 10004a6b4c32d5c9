/*
 * Packs projection, view and model matrices into a fixed-layout camera block and copies it into
 * each swapchain image's mapped uniform buffer, for one camera or two. cameraBlock derives the
 * scaled view, the rotation-only view and the camera's position from V. CameraUBO keeps the last
 * built block per camera in `blocks` and writes it into the buffer of the given image.
 */
#include "render/CameraUBO.h"

#include <cstring>

#include <glm/matrix.hpp>

#include "foundation/Log.h"
#include "render/VulkanContext.h"

namespace {

void putMatrix(CameraBlock& block, size_t byteOffset, const glm::mat4& m) {
  std::memcpy(block.data() + byteOffset / sizeof(float), &m[0][0], sizeof(glm::mat4));
}
void putVector(CameraBlock& block, size_t byteOffset, const glm::vec4& v) {
  std::memcpy(block.data() + byteOffset / sizeof(float), &v[0], sizeof(glm::vec4));
}

// Products by the position scale in double precision, stored as floats.
glm::vec4 scaledPosition(const glm::vec4& column) {
  return {float(double(column.x) * CAMERA_POSITION_SCALE), float(double(column.y) * CAMERA_POSITION_SCALE),
          float(double(column.z) * CAMERA_POSITION_SCALE), 1.0f};
}

}  // namespace

CameraBlock cameraBlock(const glm::mat4& P, const glm::mat4& V, const glm::mat4& M) {
  // The camera's world position is the translation column of the inverse view. It is scaled in
  // double precision and given w = 1.
  const glm::vec4 position = scaledPosition(glm::inverse(V)[3]);
  glm::mat4 scaledView = V;
  scaledView[3] = scaledPosition(V[3]);
  glm::mat4 rotation(1.0f);
  // Only the upper 3x3 of V is copied, so the block at offset 192 rotates without translating; its
  // last column stays (0,0,0,1) from the identity.
  for (int c = 0; c < 3; ++c) rotation[c] = glm::vec4(glm::vec3(V[c]), 0.0f);

  CameraBlock block{};
  putMatrix(block, 0, P);
  putMatrix(block, 64, V);
  putMatrix(block, 128, scaledView);
  putMatrix(block, 192, rotation);
  putVector(block, 256, position);
  // M is applied to the already scaled position, so M must expect scaled coordinates.
  putVector(block, 272, M * position);
  return block;
}

// With twoCameras false only buffers[0] is created, so only index 0 may be read or destroyed.
CameraUBO::CameraUBO(VulkanContext* context_, bool twoCameras_) : context(context_), twoCameras(twoCameras_) {
  for (int camera = 0; camera < (twoCameras ? 2 : 1); ++camera) {
    context->createPerImageBuffers(buffers[camera], VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, CAMERA_BLOCK_SIZE,
                                   "CameraUBO");
    // Every image's buffer starts as the zeroed block, so nothing reads stale memory before the
    // image's first frame writes it.
    for (const VMABuffer& buffer : buffers[camera]) {
      std::memcpy(buffer.allocInfo.pMappedData, blocks[camera].data(), CAMERA_BLOCK_SIZE);
    }
  }
}

CameraUBO::~CameraUBO() {
  for (const std::vector<VMABuffer>& list : buffers) context->destroyBufferList(list);
}

void CameraUBO::updateCameraUBO(uint32_t imageIndex, const glm::mat4& P, const glm::mat4& V, const glm::mat4& P2,
                                const glm::mat4& V2, const glm::mat4& M) {
  blocks[0] = cameraBlock(P, V, M);
  if (twoCameras) blocks[1] = cameraBlock(P2, V2, M);
  for (int camera = 0; camera < (twoCameras ? 2 : 1); ++camera) {
    // An out-of-range index stops at the first camera that lacks it. With two cameras of equal
    // buffer counts, neither is written.
    if (imageIndex >= buffers[camera].size()) {
      VXLog("ERROR:updateCameraUBO for image %u of %zu", imageIndex, buffers[camera].size());
      return;
    }
    // Host-coherent: no flush.
    std::memcpy(buffers[camera][imageIndex].allocInfo.pMappedData, blocks[camera].data(), CAMERA_BLOCK_SIZE);
  }
}
