#pragma once
// The terrain map view (Lua class "TerrainMapView"): a flat map of a patch of terrain, one
// coloured polygon (a cell) per terrain vertex, seen from above a position on the planet. Scripts
// give the cells with setLocation (the cell table of TerrainMapMesh.h), choose the pipeline with
// setShader (default "terrainMapView") and pass two free shader values. The view builds the cell
// mesh on the CPU and uploads it as one vertex buffer at the next prepareFrame. Main thread only.
//
// The pipeline reads binding 0 (TerrainMapVertex, stride 24), "v0" (144 bytes: model matrix, (1,
// 1, 1, alpha), (width, height, 0, 1), (time, 0, 0, 0), shaderUniformA, shaderUniformB) and the
// camera block.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/GpuResources.h"
#include "render/VXDrawable.h"
#include "ui/TerrainMapMesh.h"
#include "ui/VXView.h"
#include "ui/ViewDrawing.h"

inline constexpr size_t kTerrainMapBlockSize = 144;

class VXTerrainMapView : public VXView {
 public:
  VXTerrainMapView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXTerrainMapView() override;

  std::string description() override;
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // The same name keeps the drawable; another drops it, and the next prepareFrame builds it anew.
  void setShader(const std::string& name);
  // Replaces the mesh with the cells of the table at stack `facesIndex` (nil or a non-table value
  // clears it). A malformed cell raises the script call's error and keeps the previous mesh.
  void setLocation(lua_State* L, const glm::dvec3& position, int facesIndex, const glm::dvec3& up);
  // The 144-byte "v0" block for the handed-down alpha.
  void writeBlock(void* out, float alpha) const;

  // The vertex input of the map's pipeline.
  static std::vector<VkVertexInputBindingDescription> vertexBindings();
  static std::vector<VkVertexInputAttributeDescription> vertexAttributes();

  glm::dvec4 shaderUniformA{0.0};
  glm::dvec4 shaderUniformB{0.0};
  std::unique_ptr<VXDrawable> drawable;
  std::string shaderName = "terrainMapView";
  double totalTime = 0.0;
  std::vector<TerrainMapVertex> vertices;
  bool meshChanged = false;
  bool hasBuffer = false;
  glm::dvec3 location{0.0};
  VMABuffer vertexBuffer;
  uint32_t uploadedVertexCount = 0;
  MappedBlocks blocks;

 private:
  void releaseVertexBuffer();
};
