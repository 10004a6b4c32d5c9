#pragma once
// WorldUIObjectManager (Lua class "UIObjectManager", module "mainThread/uiObjectManager"): geometry
// that the main thread's scripts put into the world beside the game objects.
//
// - UI models: a model by index, scaled per axis, placed and rotated by the scripts. The manager
//   builds its vertex lists once (scaled in model space, in render units) and lends the game-object
//   renderer a render record per model (UIModelRecord, which begins with an ObjectRenderRecord) as
//   one of its external records: the renderer draws, interpolates and fills the uniforms of those
//   exactly like its dynamic records.
// - Shader meshes: triangle lists with a vertex layout and a pipeline that the scripts define,
//   positions stored relative to the renderer's render origin at the time they were added, drawn
//   in the main colour pass after the world UI terrain meshes.
// - Placeholder questions about a model.
//
// Script calls only touch CPU-side maps; prepareFrame (once per frame, before the world records
// its passes) does every upload and release. Identifiers of models and meshes come from one
// counter, never reused, as "%llx" text; "0" means nothing was made.
//
// The world makes the manager in stage 2 of its staged load after the game-object renderer and
// destroys it after the world UI view manager and before the renderer.
//
// Units: script positions are world units; model geometry is in model units (2^23 per world
// unit); vertex positions are floats of 1/100000 world unit (c x 100000 x 2^-23).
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
#include "render/ObjectVertices.h"
#include "services/PhysicsQuerySources.h"

class FrameCommandBuffers;
class GameObjectRenderer;
class MaterialTable;
class Model;
class VXCache;
class VXDrawable;
class VXLuaEnvironment;
class World;
struct lua_State;

// A UI model: the renderer's render record first, then what the manager keeps for it.
struct UIModelRecord {
  ObjectRenderRecord render;
  std::unique_ptr<StaticBuffer> mainBuffer;
  std::unique_ptr<StaticBuffer> shadowBuffer;
  std::unique_ptr<StaticBuffer> edgeDecalBuffer;
  std::vector<ObjectVertex> mainVertices;
  std::vector<ObjectVertex> shadowVertices;
  std::vector<ObjectDecalVertex> edgeDecalVertices;
  bool registered = false;
};

struct UIShaderMesh {
  std::unique_ptr<VXDrawable> drawable;
  int32_t vertexCount = 0;
  std::vector<float> vertexData;  // (3 + floatsPerVertex) per vertex; emptied once uploaded
  VMABuffer vertexBuffer;
  bool bufferCreated = false;
  glm::dvec3 meshOrigin{0.0};

  UIShaderMesh();
  ~UIShaderMesh();
  UIShaderMesh(UIShaderMesh&&) noexcept;
  UIShaderMesh& operator=(UIShaderMesh&&) noexcept;
};

// The vertex lists of a UI model: three object vertices per triangle (and per shadow triangle),
// six decal vertices per edge decal, scaled per axis in model space and converted to render
// units. A material index other than 0 gives every vertex that material's first packed colour in
// both colour slots (0 for a material the table lacks); 0 keeps each triangle's own colours.
struct UIModelVertices {
  std::vector<ObjectVertex> main;
  std::vector<ObjectVertex> shadow;
  std::vector<ObjectDecalVertex> edgeDecals;
};
UIModelVertices uiModelVertices(const Model& model, const glm::dvec3& scale, int32_t materialIndex,
                                const MaterialTable& materials);

// The vertex layout a script declares for a shader mesh: binding 0 with a stride of
// 12 + 4 x floatsPerVertex, attribute i at location i at the running offset. False (with the
// reason in `error`) for an unknown type name (`unknownType` set to it) or attributes that end
// beyond the stride.
struct ShaderMeshLayout {
  VkVertexInputBindingDescription binding{};
  std::vector<VkVertexInputAttributeDescription> attributes;
};
bool shaderMeshLayout(int32_t floatsPerVertex, const std::vector<std::string>& typeNames, ShaderMeshLayout& layout,
                      std::string& unknownType);

class WorldUIObjectManager {
 public:
  static constexpr uint64_t kUniformBlockSize = 68;
  static constexpr int32_t kMaxFloatsPerVertex = 64;

  WorldUIObjectManager(VXLuaEnvironment* environment, World* world, VXCache* cache, GameObjectRenderer* objectRenderer);
  // Deletes the models, releases every registered model's buffers (taking it out of the
  // renderer's external records) and every shader mesh, pending ones included.
  ~WorldUIObjectManager();
  WorldUIObjectManager(const WorldUIObjectManager&) = delete;
  WorldUIObjectManager& operator=(const WorldUIObjectManager&) = delete;

  // Registers "UIObjectManager" and calls "setBridge" of "mainThread/uiObjectManager".
  void registerLua();

  // ---- The script functions ----

  std::string addUIModel(int32_t modelIndex, const glm::dvec3& scale, const glm::dvec3& position,
                         const glm::dmat3& rotation, int32_t materialIndex);
  void updateUIModel(uint64_t uniqueID, const glm::dvec3& position, const glm::dmat3& rotation, bool snap);
  void removeUIModel(uint64_t uniqueID);
  glm::dvec3 getPlaceholderOffset(int32_t modelIndex, const std::string& name);
  glm::dmat3 getPlaceholderRotation(int32_t modelIndex, const std::string& name);
  // (shaderName, floatsPerVertex, unused, triangleCount, positions, vertexData, attributeTypes)
  int addUIShaderMesh(lua_State* L);
  void removeUIMesh(uint64_t uniqueID);

  // The world's fixed step: a model moved without snapping (two snapshots) settles at its new
  // transform, which becomes snapshot 0 and the drawn transform.
  void advanceSnapshots();

  // ---- Per frame ----

  void prepareFrame(FrameCommandBuffers& frame);
  void updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& forward, const glm::dvec3& up);
  void drawShaderMeshes(FrameCommandBuffers& frame, int32_t buffer);

  // The model of the index (loaded on first use), or null when it cannot be loaded (logged).
  Model* modelForIndex(int32_t modelIndex);

  GameObjectRenderer* objectRenderer;
  VXLuaEnvironment* environment;
  World* world;
  VXCache* cache;
  std::map<int32_t, std::unique_ptr<Model>> modelsByIndex;
  uint64_t lastUniqueID = 0;
  std::map<uint64_t, UIModelRecord> uiModels;
  std::map<uint64_t, UIModelRecord> pendingUIModels;
  std::set<uint64_t> uiModelsToRemove;
  std::map<uint64_t, UIShaderMesh> shaderMeshes;
  std::map<uint64_t, UIShaderMesh> pendingShaderMeshes;
  std::set<uint64_t> shaderMeshesToRemove;

 private:
  void releaseModel(uint64_t uniqueID, UIModelRecord& record);
  void releaseShaderMesh(UIShaderMesh& mesh);
};
