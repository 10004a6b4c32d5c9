#pragma once
// Textured quads drawn from the context's six-vertex unit square (outputQuadBuffer):
// - VXDrawQuad shows an ImageTexture, a RenderTarget or a VR eye image with a transform, a colour,
//   a sub-rectangle of the texture and, in its clip variant, a clip transform. The user
//   interface's image and render-target views own one each; the application owns one that mirrors
//   a VR eye into the window.
// - FinalOutputQuad is the last draw of every frame: in the output render pass it samples the
//   main render target and the bloom output through the pipeline "finalOutputDrawQuad", which
//   tone-maps them into the swapchain image. The application rebuilds it after every swapchain
//   rebuild, so it always matches the output pass and the current main target.
//
// The quads fix the pipeline names, the vertex input, the bindings and the uniform block; the
// shaders come from the scripts' pipeline descriptions. Everything here runs on the main thread.
//
// Uniform block "v0" of a VXDrawQuad (vertex stage, one mapped buffer per swapchain image):
//   0   transform (4 x 4 floats, column-major)      64  colour
//   80  (quadSize.x, quadSize.y, 0, 1)              96  (uvMin, uvMax - uvMin)
//   112 clip transform (clip variant only): takes the quad's own points (the unit square times
//       quadSize, before the transform) into the clip rectangle as the unit square
// 112 bytes, 176 in the clip variant.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/RenderTarget.h"
#include "render/VRState.h"
#include "render/VXDrawable.h"

class FrameCommandBuffers;
class ImageTexture;
class VXCache;

// The vertex input of every quad and post-processing drawable: binding 0, stride 8, per vertex;
// location 0 two floats at offset 0.
std::vector<VkVertexInputBindingDescription> quadVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> quadVertexAttributeDescriptions();

// Binds the drawable's pipeline, the unit quad (outputQuadBuffer) and the set of instance 0 and
// `family` for the current image, and draws the six vertices; nothing when that set is missing.
// Inside a render pass begun by the caller.
void drawUnitQuad(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family);

inline constexpr size_t kQuadBlockSize = 112;
inline constexpr size_t kClipQuadBlockSize = 176;

// Writes the "v0" block (kClipQuadBlockSize bytes with `clip`, else kQuadBlockSize) to `out`.
void writeQuadBlock(void* out, const glm::mat4& transform, const glm::dmat4& clipTransform, const glm::vec4& colour,
                    glm::vec2 quadSize, glm::vec2 uvMin, glm::vec2 uvMax, bool clip);

class VXDrawQuad {
 public:
  VXDrawQuad() = default;
  VXDrawQuad(const VXDrawQuad&) = delete;
  VXDrawQuad& operator=(const VXDrawQuad&) = delete;

  // An image texture: pipeline "drawQuadTexturedClip" with `clip`, else "drawQuadTextured";
  // bindings "v0", the camera block and "t0". A texture not yet uploaded logs
  // "ERROR:VXDrawQuad init called when texture hasn't been loaded yet." and leaves the quad
  // without a drawable: it draws nothing.
  void init(VXCache* cache, const RenderPassInfo& renderPassInfo, int32_t variant, bool doubleBuffered, bool clip,
            ImageTexture* texture, glm::vec2 quadSize, glm::vec2 uvMin, glm::vec2 uvMax);
  // A render target's per-image views; `pipelineName` empty means "drawQuadTextured".
  void initWithRenderTarget(VXCache* cache, const RenderPassInfo& renderPassInfo, int32_t variant,
                            bool doubleBuffered, RenderTarget* target, glm::vec2 quadSize, glm::vec2 uvMin,
                            glm::vec2 uvMax, const std::string& pipelineName);
  // A VR eye image cropped to the quad's aspect (a vertically centred band when the quad is wider
  // than the eye image), from `offset`; variant 2, no camera block; `pipelineName` empty means
  // "drawQuadTexturedMS".
  void initMultisampled(VXCache* cache, const RenderPassInfo& renderPassInfo, VREyeTarget* eyeTarget,
                        glm::vec2 quadSize, glm::vec2 offset, const std::string& pipelineName);

  // Writes "v0" for the current swapchain image (the clip transform only in the clip variant);
  // nothing without a drawable.
  void updateUBO(const glm::mat4& transform, const glm::dmat4& clipTransform, const glm::vec4& colour);
  // Records the draw into the frame's current buffer, inside a render pass begun by the caller
  // that matches the one given at init. `bufferIndex` picks the set family of a double-buffered
  // quad. Nothing without a drawable, with a texture that is not uploaded, or with a pipeline that
  // could not be built.
  void draw(FrameCommandBuffers& frame, int32_t bufferIndex);
  // Replaces the image texture: bound at once when uploaded, else at the first draw after its
  // upload.
  void setTexture(ImageTexture* texture);

  VXCache* cache = nullptr;
  bool initialised = false;
  bool clip = false;
  glm::vec2 uvMin{0.0f};
  glm::vec2 uvMax{1.0f};
  glm::vec2 quadSize{0.0f};
  bool textureChanged = false;
  ImageTexture* texture = nullptr;
  RenderTarget* renderTarget = nullptr;
  VREyeTarget* eyeTarget = nullptr;
  std::unique_ptr<VXDrawable> drawable;

 private:
  // The drawable with its "v0" block, before its other bindings.
  void makeDrawable(VXCache* cache, const RenderPassInfo& renderPassInfo, const std::string& pipelineName,
                    int32_t variant, bool doubleBuffered, size_t blockSize);
};

class FinalOutputQuad {
 public:
  // Binding 0: the main target's per-image views and sampler; binding 1: the bloom output's.
  FinalOutputQuad(VXCache* cache, const RenderPassInfo& outputRenderPassInfo, RenderTarget* mainTarget,
                  RenderTarget* bloomTarget);
  FinalOutputQuad(const FinalOutputQuad&) = delete;
  FinalOutputQuad& operator=(const FinalOutputQuad&) = delete;

  // The final output draw, inside the output render pass begun by the application.
  void draw(FrameCommandBuffers& frame);

  VXCache* cache;
  RenderTarget* mainTarget;
  std::unique_ptr<VXDrawable> drawable;
};
