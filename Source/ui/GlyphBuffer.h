#pragma once
// What the two text views (VXTextView and VXModelTextView) share when their text changes: the
// runs laid out by the view's font into glyph quads of the font's kind (coloured for a font
// without normal map, material for one with) and uploaded as the view's vertex buffer, the
// previous buffer released first. Main thread only.

#include <cstdint>
#include <vector>

#include "render/BitmapFont.h"
#include "render/GpuResources.h"

class FrameCommandBuffers;
class VulkanContext;

// Destroys `buffer` when `uploaded`; afterwards the buffer is empty and `uploaded` false.
void releaseGlyphBuffer(VulkanContext& context, VMABuffer& buffer, bool& uploaded);

// The layout of a text view's runs: alignment, the wrap width in the font's pixels and the
// inverse of the view's font scale.
struct GlyphLayout {
  int32_t alignment = 0;
  int32_t wrapWidth = 0;
  float inverseScale = 1.0f;
};

// Releases the previous buffer, lays `runs` out with `font` into `vertices` and, when that gives
// any, uploads them into `buffer` in the frame's command buffer (`uploaded` tells whether it
// holds them). Without a font or runs, `vertices` ends empty and nothing is uploaded. Vertex is
// ColoredGlyphVertex or MaterialGlyphVertex.
template <class Vertex>
void rebuildGlyphBuffer(VulkanContext& context, FrameCommandBuffers& frame, const BitmapFont* font,
                        const std::vector<TextRun>& runs, const GlyphLayout& layout, std::vector<Vertex>& vertices,
                        VMABuffer& buffer, bool& uploaded, const char* label);
