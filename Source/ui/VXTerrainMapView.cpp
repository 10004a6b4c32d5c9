/*
 * Turns a script's cell table into a terrain-map mesh and draws it. setLocation builds the
 * vertices on the CPU and marks them changed, and prepareFrame replaces the GPU vertex buffer with
 * them before the base's prepareFrame. updateTransforms fills the 144-byte "v0" block for the
 * current swapchain image, and render draws the uploaded vertices with the drawable. The buffer
 * and the drawable live separately: a shader change drops only the drawable, a mesh change only
 * the buffer, and the destructor releases both.
 */
#include "ui/VXTerrainMapView.h"

#include <cstring>

#include <fmt/printf.h>

#include "render/VXCache.h"
#include "render/VulkanContext.h"

VXTerrainMapView::VXTerrainMapView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) { masksEvents = true; }

VXTerrainMapView::~VXTerrainMapView() {
  releaseDrawable();
  releaseVertexBuffer();
}

std::string VXTerrainMapView::description() {
  return fmt::sprintf("VXTerrainMapView %p (%.2f,%.2f) \nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y) +
         describeSubviews();
}

std::vector<VkVertexInputBindingDescription> VXTerrainMapView::vertexBindings() {
  // One interleaved stream, one TerrainMapVertex per vertex, at binding 0.
  return {{0, sizeof(TerrainMapVertex), VK_VERTEX_INPUT_RATE_VERTEX}};
}

std::vector<VkVertexInputAttributeDescription> VXTerrainMapView::vertexAttributes() {
  // Locations 0 to 2: the position as four floats, the normal as four signed normalised bytes
  // (read as -1 to 1), and the material as four unsigned integer bytes.
  return {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(TerrainMapVertex, position)},
          {1, 0, VK_FORMAT_R8G8B8A8_SNORM, offsetof(TerrainMapVertex, normal)},
          {2, 0, VK_FORMAT_R8G8B8A8_UINT, offsetof(TerrainMapVertex, material)}};
}

void VXTerrainMapView::setShader(const std::string& name) {
  if (name == shaderName) return;
  shaderName = name;
  releaseDrawable();
}

void VXTerrainMapView::setLocation(lua_State* L, const glm::dvec3& position, int facesIndex, const glm::dvec3& up) {
  // Built first: a malformed cell throws before anything of the view changes.
  std::vector<TerrainMapVertex> mesh =
      buildTerrainMapVertices(L, facesIndex, position, up, cache ? cache->materialTable : nullptr);
  location = position;
  vertices = std::move(mesh);
  // The upload waits for a prepareFrame that has a frame to record into.
  meshChanged = true;
}

void VXTerrainMapView::releaseVertexBuffer() {
  // A second call returns here, so the destructor may call this after any earlier release.
  if (!hasBuffer) return;
  cache->context->destroySingleBuffer(vertexBuffer);
  vertexBuffer = VMABuffer{};
  hasBuffer = false;
  // render draws nothing until a new upload sets the count again.
  uploadedVertexCount = 0;
}

void VXTerrainMapView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant,
                                    double dt, double interpolation, double time) {
  totalTime = time;
  // Without a frame the change stays pending until a later call brings one.
  if (meshChanged && frame) {
    // The old buffer goes first even when the new mesh is empty, so an empty mesh leaves no buffer
    // and render draws nothing.
    releaseVertexBuffer();
    if (!vertices.empty()) {
      uploadVertexBuffer(*cache->context, *frame, vertexBuffer, vertices.size() * sizeof(TerrainMapVertex),
                         vertices.data(), "VXTerrainMapView");
      // An upload that yields a null handle leaves the view without a buffer and the count at 0.
      hasBuffer = vertexBuffer.buffer != VK_NULL_HANDLE;
      if (hasBuffer) uploadedVertexCount = static_cast<uint32_t>(vertices.size());
    }
    // Cleared whatever the upload gave, so the same mesh is not uploaded again until setLocation
    // runs.
    meshChanged = false;
  }
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time);
}

void VXTerrainMapView::releaseDrawable() {
  blocks.clear();
  drawable.reset();
}

void VXTerrainMapView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // There is no clip variant here: shaderName is used as it stands.
  if (drawable) return;
  drawable = std::make_unique<VXDrawable>(cache, target, shaderName, 1, vertexBindings(), vertexAttributes(), variant,
                                          cache->vrActive);
  drawable->addDynamicUBO_(kTerrainMapBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->finalize();
  blocks.assign(*drawable, kVertexBlockName);
}

void VXTerrainMapView::writeBlock(void* out, float parentAlpha) const {
  float block[kTerrainMapBlockSize / sizeof(float)];
  const glm::mat4 model = renderModelMatrix(finalTransform);
  std::memcpy(block, &model[0][0], 64);
  // The colour is white, with only the alpha varying: a handed-down 0.5 and own alpha 0.6 give (1,
  // 1, 1, 0.3).
  block[16] = block[17] = block[18] = 1.0f;
  block[19] = parentAlpha * alpha;
  block[20] = static_cast<float>(size.x * effectiveScale);
  block[21] = static_cast<float>(size.y * effectiveScale);
  block[22] = 0.0f;
  block[23] = 1.0f;
  // The running time stored by the last prepareFrame.
  block[24] = static_cast<float>(totalTime);
  block[25] = block[26] = block[27] = 0.0f;
  for (int i = 0; i < 4; ++i) block[28 + i] = static_cast<float>(shaderUniformA[i]);
  for (int i = 0; i < 4; ++i) block[32 + i] = static_cast<float>(shaderUniformB[i]);
  // The block ends after shaderUniformB at byte 144, with no clip matrix.
  std::memcpy(out, block, sizeof(block));
}

void VXTerrainMapView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  const bool wanted = wantsUniformUpload();
  VXView::updateTransforms(parentAlpha, a, b);
  if (!wanted || !drawable) return;
  // When current yields no mapped block for this image, nothing is written.
  if (void* out = blocks.current(*cache->context)) writeBlock(out, parentAlpha);
}

void VXTerrainMapView::render(FrameCommandBuffers* frame, int32_t buffer) {
  // Both the drawable and an uploaded buffer are needed. The count is that of the mesh last
  // uploaded, not of vertices set since.
  if (!drawable || !hasBuffer) return;
  drawVertices(*frame, *drawable, buffer, vertexBuffer.buffer, uploadedVertexCount);
}
