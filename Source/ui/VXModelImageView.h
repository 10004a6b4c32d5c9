#pragma once
// VXModelImageView (Lua class "ModelImageView"): a rectangle drawn through a script-chosen
// pipeline (by default "modelImage") that receives the object shaders' lighting inputs (the
// object environment cube map "t0" and the BRDF table "t1"), two textures of the scripts ("t2",
// "t3": repeated, flipped on load, with mips), a material colour from the material table and two
// free shader parameters. The unit square of the renderer's quad buffer is the geometry. No
// drawable is built before both textures are set; a texture change swaps them in the existing
// drawable, a pipeline change builds it again. There is no clipped form.
//
// Block "v0" (240 bytes, single precision, current swapchain image):
//   0    finalTransform, columns 0-2 and translation x 100000 x 2^-23
//   64   the rotation of finalTransform (through its normalised quaternion) as a 4 x 4 matrix
//   128  (color.rgb, color.a x alpha handed down x own alpha)
//   144  (size x effectiveScale, 0, 1)      160  (imageOffset, imageSize)
//   176  the material colour's bytes / 255   192  (time, age, 0, 0)
//   208  shaderUniformA                      224  shaderUniformB
// `age` sums the dt of every prepareFrame that reaches the view, hidden or not (a hidden
// ancestor stops the calls). Main thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/VXDrawable.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class ImageTexture;

// The rotation of a frame's upper 3 x 3 through its quaternion (normalised; the identity
// quaternion when its length is 0), as a 4 x 4 matrix with last column (0, 0, 0, 1).
glm::mat4 frameRotationMatrix(const glm::dmat4& frame);
// The packed colour of a material of the cache's table as four bytes; zero without one.
std::array<uint8_t, 4> materialColorBytes(const VXCache& cache, int32_t materialIndex);

class VXModelImageView : public VXView {
 public:
  static constexpr size_t kBlockSize = 240;

  VXModelImageView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXModelImageView() override;

  // "VXModelImageView %p (%.2f,%.2f) - (%s)\nsubviews:\n" (address, size, first texture's path or
  // "null"), then the subviews'.
  std::string description() override;
  // time = the argument, age += dt, then the base's.
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  void setMaterialIndex(int32_t index);
  // The same two paths do nothing; otherwise both are fetched and swapped into the drawable.
  void setTextures(const std::string& first, const std::string& second);
  // Another name releases the drawable, which the next frame builds with that pipeline.
  void setShader(const std::string& name);
  void writeBlock(void* out, float parentAlpha) const;

  // ---- Fields, in their order ----
  glm::dvec4 shaderUniformA{0.0};
  glm::dvec4 shaderUniformB{0.0};
  glm::dvec4 color{1.0};
  std::unique_ptr<VXDrawable> drawable;
  int32_t materialIndex = 0;
  std::array<uint8_t, 4> materialColor{};
  std::string pipelineName = "modelImage";
  glm::dvec2 imageSize{1.0};
  glm::dvec2 imageOffset{0.0};
  std::string firstTexturePath;
  std::string secondTexturePath;
  ImageTexture* firstTexture = nullptr;
  ImageTexture* secondTexture = nullptr;
  double time = 0.0;
  double age = 0.0;

 private:
  MappedBlocks blocks_;
};
