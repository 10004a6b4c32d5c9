/*
 * Lays a text view's runs out into glyph vertices and uploads them as one vertex buffer, dropping
 * the previous buffer first. releaseGlyphBuffer and rebuildGlyphBuffer share the `uploaded` flag,
 * which says whether the buffer must be destroyed.
 */
#include "ui/GlyphBuffer.h"

#include "render/VulkanContext.h"
#include "ui/ViewDrawing.h"

namespace {

// These overloads are picked by a null pointer of the vertex type, so each template instance moves
// out the TextGeometry vector of its own kind.
std::vector<ColoredGlyphVertex>& verticesOfKind(TextGeometry& geometry, const ColoredGlyphVertex*) {
  return geometry.coloredVertices;
}
std::vector<MaterialGlyphVertex>& verticesOfKind(TextGeometry& geometry, const MaterialGlyphVertex*) {
  return geometry.materialVertices;
}

}  // namespace

void releaseGlyphBuffer(VulkanContext& context, VMABuffer& buffer, bool& uploaded) {
  if (!uploaded) return;
  context.destroySingleBuffer(buffer);
  // Reset so that a later release or upload never sees the destroyed handle.
  buffer = VMABuffer{};
  uploaded = false;
}

template <class Vertex>
void rebuildGlyphBuffer(VulkanContext& context, FrameCommandBuffers& frame, const BitmapFont* font,
                        const std::vector<TextRun>& runs, const GlyphLayout& layout, std::vector<Vertex>& vertices,
                        VMABuffer& buffer, bool& uploaded, const char* label) {
  // Released before the early returns, so text that becomes empty leaves no old buffer behind.
  releaseGlyphBuffer(context, buffer, uploaded);
  vertices.clear();
  if (!font || runs.empty()) return;
  TextGeometry geometry = font->layoutText(runs, layout.alignment, layout.wrapWidth, nullptr, layout.inverseScale);
  vertices = std::move(verticesOfKind(geometry, static_cast<const Vertex*>(nullptr)));
  if (vertices.empty()) return;
  uploadVertexBuffer(context, frame, buffer, vertices.size() * sizeof(Vertex), vertices.data(), label);
  // A null handle after the upload leaves `uploaded` false, so the next release skips the destroy.
  uploaded = buffer.buffer != VK_NULL_HANDLE;
}

// The template body lives only in this file, so these two instantiations are the only vertex kinds
// callers can link.
template void rebuildGlyphBuffer<ColoredGlyphVertex>(VulkanContext&, FrameCommandBuffers&, const BitmapFont*,
                                                     const std::vector<TextRun>&, const GlyphLayout&,
                                                     std::vector<ColoredGlyphVertex>&, VMABuffer&, bool&,
                                                     const char*);
template void rebuildGlyphBuffer<MaterialGlyphVertex>(VulkanContext&, FrameCommandBuffers&, const BitmapFont*,
                                                      const std::vector<TextRun>&, const GlyphLayout&,
                                                      std::vector<MaterialGlyphVertex>&, VMABuffer&, bool&,
                                                      const char*);
