#pragma once
// VXGameObjectView (Lua class "GameObjectView"): one game model shown as a picture in the user
// interface. The view renders the model with a camera of its own and a fixed light into an
// off-screen colour target it owns (ownTarget, one copy per swapchain image), and draws that
// target into the tree every frame as a quad cut out by a mask texture (by default a circle).
//
// Camera: the model's "icon_camera" placeholder when it has one (objectRotation, viewOffset and
// cameraDirection are then unused); otherwise the model's bounds are framed: around the bounding
// sphere's centre (turned by objectRotation) or, without a sphere, around the unturned box centre,
// at a distance that fits the larger of the half widths into the 15-degree half field of view.
//
// Re-rendering: a copy of the target is rendered again only for images marked dirty
// (markAllImagesDirty): when model buffers are fetched, when the target is made, on a real size
// change, in the viewOffset, cameraDirection and objectRotation setters and in slots 25 and 26.
// `color` and `greyScale` act through the quad's block alone. The quad is drawn only for images
// whose copy is current.
//
// Blocks (single precision):
//   objects "v0" (144): view x object matrix, object matrix (4 x 4), (eye, 1)
//   objects "f0" (16):  light direction (0.41959, 0.75526, 0.50351), time
//   boned objects "v1" (512): the pose, evaluated once per model (BonePoseEvaluator)
//   quad "v0" (112, 176 clipped): model matrix, colour, (size x effectiveScale, grey, 1),
//     (0, 1, 1, -1) as uv rectangle, then the clip matrix of a clipped quad
//   camera block (288, device local, made once): projection for aspect size.x / size.y at the
//     first prepareFrame, identity view; bytes 128-287 zero.
//
// Safe forms: a renderSize that is not finite or exceeds the device's largest 2-D image makes no
// target (logged "ERROR:"), and so does a RenderTarget that throws. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "objects/BonePoseEvaluator.h"
#include "render/GpuResources.h"
#include "render/ModelViewVertices.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class ImageTexture;
class Model;

class VXGameObjectView : public VXView {
 public:
  static constexpr size_t kCameraBlockSize = 288;
  static constexpr size_t kObjectBlockSize = 144;
  static constexpr size_t kLightBlockSize = 16;
  static constexpr size_t kBoneBlockSize = 512;
  static constexpr size_t kQuadBlockSize = 112;
  static constexpr size_t kClipQuadBlockSize = 176;
  static constexpr int32_t kTargetVariant = 18;

  // The view with masksEvents set; nothing GPU-side is made before the first prepareFrame.
  VXGameObjectView(lua_State* luaState, ScreenInfo* windowInfo, glm::dvec2 renderSize);
  ~VXGameObjectView() override;

  // "VXGameObjectView %p (%.2f,%.2f)\nsubviews:\n" (address, size), then the subviews'.
  std::string description() override;
  void setSize(glm::dvec2 newSize) override;
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;
  // Slots 25 and 26: the base operations, then markAllImagesDirty.
  virtual void setRelativeView(VXView* view);
  virtual void setRelativePosition(const VXViewPosition& position);

  // -1 keeps the model; a new index takes the cache's model. `subModelFunction` (model index,
  // node name) -> {subModelIndex, scale|nil} | nil is called per placeholder in ascending name
  // order and replaces the sub-model table when it is not nil; a script error or a result of the
  // wrong type raises a Lua error and leaves the table as it was. `retained` is held until the
  // next setModel, a boned model's first frame or destruction.
  void setModel(int32_t modelIndex, const vxbind::LuaRef& subModelFunction, const vxbind::LuaRef& retained);
  void removeModel() { model = nullptr; }
  // Nil means "img/white8.png"; the quads are built again with the new mask.
  void setMaskTexture(ImageTexture* texture);
  void setViewOffset(const glm::dvec3& value);
  void setCameraDirection(const glm::dvec3& value);
  void setObjectRotation(const glm::dmat3& value);
  // Marks every swapchain image's copy of the target for rendering (when not removed and the
  // target exists).
  void markAllImagesDirty();

  // The "v0" and "f0" blocks of drawModelToTarget for the current model and camera.
  void writeObjectBlocks(float* objectBlock, float* lightBlock) const;

  // ---- Fields, in their order ----
  Model* model = nullptr;  // the cache's
  std::unique_ptr<VXDrawable> objectDrawable;
  std::unique_ptr<VXDrawable> bonedObjectDrawable;
  std::unique_ptr<VXDrawable> decalDrawable;
  std::unique_ptr<VXDrawable> bonedDecalDrawable;
  ImageTexture* maskTexture = nullptr;
  ModelViewBuffers modelBuffers;
  VMABuffer cameraBuffer;
  bool cameraBufferCreated = false;
  int32_t pendingModelIndex = -1;
  std::unique_ptr<VXLuaRef> retainedFunction;
  std::map<std::string, SubModelAttachment> subModels;
  glm::dvec4 color{1.0};
  glm::dvec3 viewOffset{0.0};
  glm::dvec3 cameraDirection{0.0, 0.0, 1.0};
  glm::dmat3 objectRotation{1.0};
  bool animates = false;
  bool greyScale = false;
  float time = 0.0f;
  glm::dvec2 renderSize;
  std::unique_ptr<RenderTarget> ownTarget;
  int32_t targetVariant = 0;
  std::vector<bool> dirtyImages;
  std::unique_ptr<VXDrawable> quadDrawable;
  std::unique_ptr<VXDrawable> xRayQuadDrawable;
  BonePoseOutput bones{};

  // The projection written into the camera block (kept for the block's readers in tests).
  float cameraAspect = 0.0f;
  bool quadClipped = false;

 private:
  bool imageIsDirty(uint32_t image) const;
  void makeCameraBlock(FrameCommandBuffers& frame);
  void makeOwnTarget();
  void ensureMaskedQuad(const RenderPassInfo& target, int32_t variant);
  void drawModelToTarget(FrameCommandBuffers& frame);
  std::unique_ptr<VXDrawable> makeModelDrawable(const char* pipeline, bool boned, bool decal);
  bool modelTexturesReady() const;
  ImageTexture* objectTexture_ = nullptr;
  ImageTexture* decalTexture_ = nullptr;
  MappedBlocks quadBlocks_;
  // The quad block as last written (room for the clipped layout), and the layout its model
  // matrix was converted in (transformGeneration; none yet).
  float quadBlock_[kClipQuadBlockSize / sizeof(float)] = {};
  uint64_t quadModelGeneration_ = ~uint64_t(0);
  bool targetRefused_ = false;  // a refused target is not tried again (one error line)
};

