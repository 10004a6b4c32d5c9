#pragma once
// VXImageView (Lua class "ImageView"): shows a rectangle of an image texture of the resource
// cache (VXQuadView.h). The quad is built in the first frame in which the texture is uploaded,
// with the pipeline "drawQuadTextured" or, under a clipping ancestor, "drawQuadTexturedClip"; a
// later texture is swapped into the same quad ("t0" rewritten, or bound once it is uploaded).
// Without a texture, or while it is still loading, nothing is built or drawn. The texture belongs
// to the cache. Main thread only.

#include "ui/VXQuadView.h"

class ImageTexture;

class VXImageView : public VXQuadView {
 public:
  VXImageView(lua_State* luaState, ScreenInfo* windowInfo);

  // "VXImageView %p (%.2f,%.2f) - (%s)\nsubviews:\n" (address, size, the texture's path or
  // "null"), then the subviews'.
  std::string description() override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // The same texture does nothing; another is stored and, when the quad exists, handed to it.
  void setImageTexture(ImageTexture* texture);

  ImageTexture* imageTexture = nullptr;
  bool clipped = false;  // the quad was built with the clipping pipeline
};
