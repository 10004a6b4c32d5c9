#pragma once
// VXModelView (Lua class "ModelView"): a game model drawn straight into its tree's render pass
// with the tree's camera, its origin at the centre of the view's rectangle and scaled with the
// view (effectiveScale x scale3D). It can recolour the model by material (setModel's remap), cut
// it radially, draw without depth test, draw an outline first when the view renders x-ray, and
// answer hit tests against the model's front faces instead of its rectangle. Models with bones
// are refused: such a model is logged, and the view then holds no model, buffers or drawables,
// so that nothing is drawn and the model hit test misses. A model index the cache cannot load
// (the cache logs it) leaves the view the same way.
//
// Pipelines, chosen when the drawables are built:
//   radial mask  depth test  clipped   pipeline
//   yes          yes         yes       "objectUIRadialMaskClip"
//   yes          yes         no        "objectUIRadialMask"
//   yes          no          any       "objectUIRadialMaskNoDepth"
//   no           yes         yes       "objectUIClip"
//   no           yes         no        "objectUI"
//   no           no          any       "objectUINoDepth"
// plus "objectToTextureDecal" for the edge decals (unclipped views only) and, with x-ray,
// "objectUIRadialMaskOutline" or "modelViewOutline" reading the main drawable's block.
//
// Block "v0" (single precision; 176 bytes, 240 clipped), with s = effectiveScale and
// M = finalTransform x T(size x 0.5 x s) x S(s x scale3D):
//   0    M, columns 0-2 and translation x 100000 x 2^-23
//   64   the upper 3 x 3 of finalTransform as a 4 x 4 matrix
//   128  clipped only: inverse(Q) x M, Q the clipping view's rectangle
//   128 (192)  (1, 1, 1, alpha handed down x own alpha)
//   144 (208)  (a, 1)
//   160 (224)  (b + translation of the scaled M, radialMaskFraction)
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class ImageTexture;
class Model;

class VXModelView : public VXView {
 public:
  static constexpr size_t kBlockSize = 176;
  static constexpr size_t kClipBlockSize = 240;

  // The view with masksEvents set.
  VXModelView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXModelView() override;

  // "VXModelView %p (%.2f,%.2f)\nsubviews:\n" (address, size), then the subviews'.
  std::string description() override;
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  bool containsRay(const glm::dvec3& origin, const glm::dvec3& direction) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // Records the model to load at the next prepareFrame and resets the remap; `remap` (a table or
  // nil) maps material indices to replacement materials, its "default" entry (a number, else a
  // Lua error) replacing every other material. Pairs that are not two numbers are ignored.
  void setModel(int32_t modelIndex, const vxbind::LuaRef& remap);
  void removeModel() { model = nullptr; }
  // 0.99999 and above switch the radial mask off (the fraction is kept); below, the fraction is
  // stored and the mask switched on. Switching rebuilds the drawables.
  void setRadialMaskFraction(double fraction);
  void setDepthTestEnabled(bool flag);
  void setUsesModelHitTest(bool flag) { usesModelHitTest = flag; }
  // The pipeline of the main drawable for the current flags and clipping.
  const char* objectPipelineName(bool clippedNow) const;
  // M of the block (double precision).
  glm::dmat4 modelMatrix() const;
  // Writes the block for the handed-down alpha and a, b (kClipBlockSize bytes when clipped).
  void writeBlock(void* out, float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) const;

  // ---- Fields, in their order ----
  Model* model = nullptr;
  std::unique_ptr<VXDrawable> objectDrawable;
  std::unique_ptr<VXDrawable> decalDrawable;
  std::unique_ptr<VXDrawable> outlineDrawable;
  MappedBlocks objectBlockBuffers;
  std::map<int32_t, int32_t> materialRemap;
  int32_t defaultMaterial = -1;
  ModelViewBuffers modelBuffers;
  glm::dvec4 color{1.0};
  glm::dvec3 scale3D{1.0};
  bool clipped = false;
  bool usesModelHitTest = false;
  bool depthTestEnabled = true;
  bool radialMaskEnabled = false;
  float radialMaskFraction = 0.0f;
  int32_t pendingModelIndex = -1;

 private:
  std::unique_ptr<VXDrawable> makeDrawable(const RenderPassInfo& target, int32_t variant, const char* pipeline,
                                           bool decal);
  ImageTexture* objectTexture_ = nullptr;
  ImageTexture* decalTexture_ = nullptr;
  MappedBlocks decalBlockBuffers_;
};
