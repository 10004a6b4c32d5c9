#pragma once
// WorldUITerrainMeshRenderer (Lua class "UITerrainMeshRenderer", module
// "mainThread/uiTerrainMeshRenderer"): outlines that the main thread's scripts lay on the terrain,
// one per mesh, each the cell of one terrain vertex (scene/TerrainCellOutline.h) drawn with a
// pipeline the script names.
//
// The world makes the renderer in stage 2 of its staged load, right after the world UI object
// manager, calls registerLua, and destroys it with the world. Per frame the world calls
// prepareFrame before its off-screen passes (uploads), draws the meshes in the main colour pass
// (drawMeshes) and calls updateUniforms once after its passes are recorded.
//
// A mesh passes from pending (added since the last prepareFrame, already built and editable) to
// active (uploaded at the next prepareFrame, drawn once its block "v0" has been written) to
// removed (queued, destroyed at the next prepareFrame). A mesh is drawn only while its uniforms of
// this frame are written, so a mesh added before a frame is uploaded in that frame but drawn from
// the next one, and a mesh hidden and shown again between two frames skips one frame.
//
// Vertex positions are (world position - origin) x 100000 in floats, the origin being the local
// player's position when the mesh was added; the view matrix of each mesh is built in double
// precision from the camera relative to that origin. Vertex format: three floats at location 0,
// binding 0, stride 12. Bindings: "v0" (68 bytes, vertex stage: the view matrix, then the world's
// animation time), then the camera block.
//
// The faces come from the physics queries' current snapshot and are copied before the outline is
// built, so the logic thread may refill the snapshot right after an update.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render/GpuResources.h"
#include "scripting/bind/LuaRef.h"

class FrameCommandBuffers;
class PhysicsQueries;
class VXCache;
class VXDrawable;
class VXLuaEnvironment;
class World;

struct UITerrainMesh {
  std::unique_ptr<VXDrawable> drawable;
  int32_t vertexCount = 0;
  std::vector<float> vertices;  // three floats per vertex; emptied (capacity kept) once uploaded
  VMABuffer vertexBuffer;       // valid while uploaded
  glm::dvec3 origin{0.0};
  bool uploaded = false;
  bool dirty = false;
  bool hidden = false;
  bool uniformsWritten = false;

  UITerrainMesh();
  ~UITerrainMesh();
  UITerrainMesh(UITerrainMesh&&) noexcept;
  UITerrainMesh& operator=(UITerrainMesh&&) noexcept;
};

class WorldUITerrainMeshRenderer {
 public:
  static constexpr uint64_t kUniformBlockSize = 68;

  WorldUITerrainMeshRenderer(VXLuaEnvironment* environment, World* world, VXCache* cache,
                             PhysicsQueries* physicsQueries);
  // Releases every mesh, active or pending: its vertex buffer (deferred) and its drawable.
  ~WorldUITerrainMeshRenderer();
  WorldUITerrainMeshRenderer(const WorldUITerrainMeshRenderer&) = delete;
  WorldUITerrainMeshRenderer& operator=(const WorldUITerrainMeshRenderer&) = delete;

  // Registers "UITerrainMeshRenderer" and calls "setBridge" of "mainThread/uiTerrainMeshRenderer".
  void registerLua();

  // ---- The script functions ----

  // A new mesh with a drawable of the pipeline, built from the vertex table; its ID as "%llx".
  std::string addUITerrainMesh(const std::string& pipelineName, const LuaRef& vertexTable);
  // Builds the outline of the vertex named by element 1 of the table (hexadecimal text). Unknown
  // IDs, a missing element and vertices with fewer than five faces change nothing.
  void updateUITerrainMesh(uint64_t meshID, const LuaRef& vertexTable);
  void setTerrainMeshHidden(uint64_t meshID, bool hidden);
  void removeUITerrainMesh(uint64_t meshID);

  // ---- Per frame ----

  // Moves pending meshes in, destroys removed ones and uploads new or changed outlines into
  // device-local buffers, the copies recorded into the frame's command buffer.
  void prepareFrame(FrameCommandBuffers& frame);
  // Writes the block "v0" of the current image for every shown mesh with vertices.
  void updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection, const glm::dvec3& up);
  // Records the draws of the meshes whose uniforms are written, that are shown and have vertices
  // (the world's main colour pass); `buffer` is the pass's descriptor-set family.
  void drawMeshes(FrameCommandBuffers& frame, int32_t buffer);

  VXLuaEnvironment* environment;
  World* world;
  VXCache* cache;
  PhysicsQueries* physicsQueries;
  std::map<uint64_t, UITerrainMesh> activeMeshes;
  std::map<uint64_t, UITerrainMesh> pendingMeshes;
  std::set<uint64_t> removedMeshIDs;
  uint64_t lastMeshID = 0;

 private:
  UITerrainMesh* findMesh(uint64_t meshID);
  void releaseMesh(UITerrainMesh& mesh);
};
