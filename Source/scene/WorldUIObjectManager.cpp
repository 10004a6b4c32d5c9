/*
 * Lets scripts place models and custom-shader meshes in the world, then draws them. Script calls
 * add new records to pending maps and queue removals in id sets. Once per frame, prepareFrame
 * moves pending entries into the live maps, releases the removed ones, uploads shader-mesh vertex
 * buffers, and builds the UI models' static buffers before handing the models to the object
 * renderer. updateUniforms writes each shader mesh's view matrix and animation time, and
 * drawShaderMeshes records draws for the meshes whose buffer exists. Models are loaded once per
 * index and kept until destruction; one counter numbers both UI models and shader meshes.
 */
#include "scene/WorldUIObjectManager.h"

#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "render/CameraUBO.h"
#include "render/FrameCommandBuffers.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/World.h"
#include "scripting/LuaVectors.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/MaterialTable.h"
#include "ui/ViewDrawing.h"

namespace {

// Converts model units to render units, 100000 x 2^-23, and is applied after the per-axis scale.
constexpr double kModelToRender = 100000.0 / 8388608.0;  // 100000 x 2^-23

glm::vec3 scaledPosition(const glm::vec3& position, const glm::dvec3& scale) {
  // Scaled in double, then narrowed to float at the end.
  return glm::vec3(glm::dvec3(position) * scale * kModelToRender);
}

void setColours(uint8_t a[4], uint8_t b[4], uint32_t packed) {
  // The packed colour's bytes go into both material slots in memory order.
  std::memcpy(a, &packed, 4);
  std::memcpy(b, &packed, 4);
}

}  // namespace

UIShaderMesh::UIShaderMesh() = default;
UIShaderMesh::~UIShaderMesh() = default;
UIShaderMesh::UIShaderMesh(UIShaderMesh&&) noexcept = default;
UIShaderMesh& UIShaderMesh::operator=(UIShaderMesh&&) noexcept = default;

UIModelVertices uiModelVertices(const Model& model, const glm::dvec3& scale, int32_t materialIndex,
                                const MaterialTable& materials) {
  // Material index 0 keeps each vertex's own materials. Any other index writes that material's
  // packed colour into every vertex, and writes 0 when the table has no such material.
  const bool overrideColour = materialIndex != 0;
  uint32_t colour = 0;
  if (overrideColour) {
    if (const VXMaterial* material = materials.materialWithIndex(materialIndex)) colour = material->packedColor;
  }
  auto triangles = [&](const ModelFaceList& faces) {
    std::vector<ObjectVertex> vertices;
    vertices.reserve(faces.size() * 3);
    for (const ModelFace& face : faces) {
      int8_t tangent[4];
      // Each face gets one tangent, taken from corner 0 and shared by its three corners, with w
      // forced to 1 like the normal's.
      encodeVector(face.tangents[0], tangent);
      tangent[3] = 1;
      for (int corner = 0; corner < 3; ++corner) {
        ObjectVertex v = objectVertexForCorner(face, corner);
        v.position = scaledPosition(face.positions[corner], scale);
        v.normal[3] = 1;
        std::memcpy(v.tangent, tangent, 4);
        if (overrideColour) setColours(v.materialA, v.materialB, colour);
        vertices.push_back(v);
      }
    }
    return vertices;
  };
  UIModelVertices out;
  out.main = triangles(model.faces);
  out.shadow = triangles(model.shadowVolumeFaces);
  // Each edge decal quad becomes six vertices (two triangles), with corners picked through
  // kDecalCorners.
  out.edgeDecals.reserve(model.edgeDecals.size() * 6);
  for (const EdgeDecalQuad& decal : model.edgeDecals) {
    for (int i = 0; i < 6; ++i) {
      ObjectDecalVertex v = objectDecalVertex(decal, i);
      v.position = scaledPosition(decal.corners[kDecalCorners[i]], scale);
      if (overrideColour) setColours(v.materialA, v.materialB, colour);
      out.edgeDecals.push_back(v);
    }
  }
  return out;
}

bool shaderMeshLayout(int32_t floatsPerVertex, const std::vector<std::string>& typeNames, ShaderMeshLayout& layout,
                      std::string& unknownType) {
  static const std::map<std::string, std::pair<VkFormat, uint32_t>> kTypes = {
      {"vec4", {VK_FORMAT_R32G32B32A32_SFLOAT, 16}},
      {"vec3", {VK_FORMAT_R32G32B32_SFLOAT, 12}},
      {"vec2", {VK_FORMAT_R32G32_SFLOAT, 8}},
      {"float", {VK_FORMAT_R32_SFLOAT, 4}},
  };
  // The stride is 12 bytes of position plus 4 bytes per extra float, so 5 extra floats give 32
  // bytes.
  layout.binding = {0, uint32_t(12 + 4 * floatsPerVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  layout.attributes.clear();
  uint32_t offset = 0;
  for (size_t i = 0; i < typeNames.size(); ++i) {
    auto type = kTypes.find(typeNames[i]);
    if (type == kTypes.end()) {
      unknownType = typeNames[i];
      return false;
    }
    // Attribute i sits at location i and offsets start at 0, so the type list describes the
    // position too. For example, {"vec3", "vec2"} with 2 extra floats gives offsets 0 and 12,
    // ending exactly at the 20-byte stride.
    layout.attributes.push_back({uint32_t(i), 0, type->second.first, offset});
    offset += type->second.second;
  }
  unknownType.clear();
  // If this returns false with unknownType empty, the attributes overran the stride; the caller
  // uses this to tell the two failures apart.
  return offset <= layout.binding.stride;
}

WorldUIObjectManager::WorldUIObjectManager(VXLuaEnvironment* environment_, World* world_, VXCache* cache_,
                                           GameObjectRenderer* objectRenderer_)
    : objectRenderer(objectRenderer_), environment(environment_), world(world_), cache(cache_) {}

WorldUIObjectManager::~WorldUIObjectManager() {
  // Pending UI models are skipped here: a model is registered only after prepareFrame moves it, so
  // a pending one holds no buffers and no renderer entry.
  modelsByIndex.clear();
  for (auto& [id, record] : uiModels) releaseModel(id, record);
  for (auto& [id, mesh] : shaderMeshes) releaseShaderMesh(mesh);
  for (auto& [id, mesh] : pendingShaderMeshes) releaseShaderMesh(mesh);
}

Model* WorldUIObjectManager::modelForIndex(int32_t modelIndex) {
  auto found = modelsByIndex.find(modelIndex);
  // Failed loads are not stored, so every later call for that index tries again and logs again; a
  // negative index never loads.
  if (found != modelsByIndex.end()) return found->second.get();
  std::unique_ptr<Model> model;
  if (modelIndex >= 0) {
    static const std::map<std::string, std::string> kNoOverrides;
    model = std::make_unique<Model>(modelIndex, *environment, *cache->materialTable,
                                    cache->modManager ? cache->modManager->resourceOverrides() : kNoOverrides);
  }
  // The loader always yields a model; one with nothing in it is a model it could not read.
  if (!model || (model->faces.empty() && model->shadowVolumeFaces.empty() && model->edgeDecals.empty() &&
                 model->placeholders.empty())) {
    VXLog("Failed to load model with index:%d", modelIndex);
    return nullptr;
  }
  return modelsByIndex.emplace(modelIndex, std::move(model)).first->second.get();
}

// ---- UI models ----

std::string WorldUIObjectManager::addUIModel(int32_t modelIndex, const glm::dvec3& scale, const glm::dvec3& position,
                                             const glm::dmat3& rotation, int32_t materialIndex) {
  Model* model = modelForIndex(modelIndex);
  // The string "0" tells the script no model was made, and no id is used up.
  if (!model) return "0";
  // One counter numbers UI models and shader meshes alike.
  const uint64_t id = ++lastUniqueID;
  // The record stays pending, unseen by the renderer, until the next prepareFrame.
  UIModelRecord& record = pendingUIModels[id];
  const glm::dquat orientation = glm::quat_cast(rotation);
  record.render.uniqueID = id;
  record.render.modelIndex = modelIndex;
  record.render.renderPos = position;
  record.render.renderRotation = orientation;
  // Snapshot 0 holds the start pose, and a count of 0 means no snapshots are queued.
  record.render.snapshot(0).position = position;
  record.render.snapshot(0).rotation = orientation;
  record.render.snapshotCount = 0;
  UIModelVertices vertices = uiModelVertices(*model, scale, materialIndex, *cache->materialTable);
  record.mainVertices = std::move(vertices.main);
  record.shadowVertices = std::move(vertices.shadow);
  record.edgeDecalVertices = std::move(vertices.edgeDecals);
  return uniqueIDToString(id);
}

void WorldUIObjectManager::updateUIModel(uint64_t uniqueID, const glm::dvec3& position, const glm::dmat3& rotation,
                                         bool snap) {
  auto found = uiModels.find(uniqueID);
  // Looks in the live models first, then the pending ones; an unknown id is ignored.
  if (found == uiModels.end()) {
    found = pendingUIModels.find(uniqueID);
    if (found == pendingUIModels.end()) return;
  }
  ObjectRenderRecord& render = found->second.render;
  const glm::dquat orientation = glm::quat_cast(rotation);
  // With snap, the drawn pose is set at once and the snapshots are cleared. Otherwise the target
  // goes into snapshot 1 with a count of 2, and advanceSnapshots picks it up.
  if (snap) {
    render.renderPos = position;
    render.renderRotation = orientation;
    render.snapshotCount = 0;
  } else {
    render.snapshot(1).position = position;
    render.snapshot(1).rotation = orientation;
    render.snapshotCount = 2;
  }
}

void WorldUIObjectManager::advanceSnapshots() {
  for (auto* models : {&uiModels, &pendingUIModels}) {
    for (auto& [id, record] : *models) {
      ObjectRenderRecord& render = record.render;
      // Only records holding two or more snapshots move on, and when one is left it becomes the
      // drawn pose. After a non-snap update, the count drops from 2 to 1 and the record shows the
      // new pose.
      if (render.snapshotCount <= 1) continue;
      render.dropOldestSnapshot();
      if (render.snapshotCount == 1) {
        render.renderPos = render.snapshot(0).position;
        render.renderRotation = render.snapshot(0).rotation;
      }
    }
  }
}

void WorldUIObjectManager::removeUIModel(uint64_t uniqueID) {
  // Live models wait for prepareFrame to release their buffers. Pending ones hold none, so they
  // are erased at once.
  if (uiModels.count(uniqueID)) {
    uiModelsToRemove.insert(uniqueID);
    return;
  }
  pendingUIModels.erase(uniqueID);
}

glm::dvec3 WorldUIObjectManager::getPlaceholderOffset(int32_t modelIndex, const std::string& name) {
  Model* model = modelForIndex(modelIndex);
  if (!model) return glm::dvec3(0.0);
  auto found = model->placeholders.find(name);
  if (found == model->placeholders.end()) {
    VXLog("WARNING: no model placeholder found:%s", name.c_str());
    return glm::dvec3(0.0);
  }
  // Returns the translation in model units scaled by kModelUnit. An unknown name is logged and
  // gives the zero offset, as does a model that fails to load.
  return glm::dvec3(found->second.translation) * kModelUnit;
}

glm::dmat3 WorldUIObjectManager::getPlaceholderRotation(int32_t modelIndex, const std::string& name) {
  Model* model = modelForIndex(modelIndex);
  if (!model) return glm::dmat3(1.0);
  auto found = model->placeholders.find(name);
  if (found == model->placeholders.end()) {
    VXLog("WARNING: no model placeholder found:%s", name.c_str());
    return glm::dmat3(1.0);
  }
  // The stored rotation is widened to a double quaternion and turned into a matrix; any failure
  // gives the identity.
  return glm::mat3_cast(glm::dquat(found->second.rotation));
}

// ---- Shader meshes ----

int WorldUIObjectManager::addUIShaderMesh(lua_State* L) {
  // The id is taken before any check, so a refused call still uses one up.
  const uint64_t id = ++lastUniqueID;
  auto refuse = [L]() {
    lua_pushstring(L, "0");
    return 1;
  };
  // Arguments are: 2 shader name, 3 extra floats per vertex, 5 triangle count, 6 positions, 7
  // vertex data, and 8 attribute type names.
  const std::string shaderName = vxbind::Stack<std::string>::get(L, 2);
  const int32_t floatsPerVertex = vxbind::Stack<int32_t>::get(L, 3);
  const int32_t triangleCount = vxbind::Stack<int32_t>::get(L, 5);
  if (triangleCount == 0) {
    // Zero triangles gives a fresh id with nothing stored; removing that id later finds nothing
    // and returns.
    vxbind::Stack<uint64_t>::push(L, id);
    return 1;
  }
  if (triangleCount < 0) {
    VXLog("ERROR: addUIShaderMesh triangle count %d is negative", triangleCount);
    return refuse();
  }
  if (floatsPerVertex < 0 || floatsPerVertex > kMaxFloatsPerVertex) {
    VXLog("ERROR: addUIShaderMesh floatsPerVertex %d outside 0..%d", floatsPerVertex, kMaxFloatsPerVertex);
    return refuse();
  }

  std::vector<std::string> typeNames;
  // Names are read up to the first nil. A non-string entry is recorded by its type name, so the
  // layout reports it as unknown. Without a table there are no attributes.
  if (lua_istable(L, 8)) {
    for (int i = 1;; ++i) {
      lua_rawgeti(L, 8, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      size_t length = 0;
      const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
      typeNames.emplace_back(text ? std::string(text, length) : std::string(vxbind::typeNameAt(L, -1)));
      lua_pop(L, 1);
    }
  }
  ShaderMeshLayout layout;
  std::string unknownType;
  if (!shaderMeshLayout(floatsPerVertex, typeNames, layout, unknownType)) {
    if (!unknownType.empty()) {
      VXLog("ERROR: unimplemented attribute type:%s specifed in call to WorldUIObjectManager:addUIShaderMesh",
            unknownType.c_str());
    } else {
      VXLog("ERROR: addUIShaderMesh attributes end beyond the vertex of %u bytes", layout.binding.stride);
    }
    return refuse();
  }

  // The vertices, read whole before anything is stored.
  const size_t vertexCount = size_t(triangleCount) * 3;
  const size_t floatsPer = 3 + size_t(floatsPerVertex);
  // Table lengths are checked before reading: 2 triangles need 6 positions and, with 4 extra
  // floats, 24 data values.
  if (!lua_istable(L, 6) || lua_objlen(L, 6) < vertexCount) {
    VXLog("ERROR: addUIShaderMesh needs %d positions", int(vertexCount));
    return refuse();
  }
  if (floatsPerVertex > 0 && (!lua_istable(L, 7) || lua_objlen(L, 7) < vertexCount * size_t(floatsPerVertex))) {
    VXLog("ERROR: addUIShaderMesh needs %d vertex data values", int(vertexCount * size_t(floatsPerVertex)));
    return refuse();
  }
  // Positions are stored relative to the renderer's origin as it is now, and meshOrigin keeps that
  // origin for updateUniforms.
  const glm::dvec3 origin = objectRenderer ? objectRenderer->renderOrigin() : glm::dvec3(0.0);
  std::vector<float> data(vertexCount * floatsPer);
  for (size_t v = 0; v < vertexCount; ++v) {
    float* out = data.data() + v * floatsPer;
    lua_rawgeti(L, 6, int(v + 1));
    glm::dvec3 position;
    const bool isVector = luaTryReadDoubles(L, -1, &position.x, 3);
    lua_pop(L, 1);
    if (!isVector) {
      VXLog("ERROR: addUIShaderMesh position %d is not a vec3", int(v + 1));
      return refuse();
    }
    const glm::dvec3 local = (position - origin) * kRenderScale;
    out[0] = float(local.x);
    out[1] = float(local.y);
    out[2] = float(local.z);
    for (int32_t k = 0; k < floatsPerVertex; ++k) {
      lua_rawgeti(L, 7, int(v * size_t(floatsPerVertex) + size_t(k) + 1));
      const bool isNumber = lua_type(L, -1) == LUA_TNUMBER;
      // A bad value refuses the whole mesh. Nothing is stored, because the pending entry is made
      // only after every value has been read.
      out[3 + k] = isNumber ? float(lua_tonumber(L, -1)) : 0.0f;
      lua_pop(L, 1);
      if (!isNumber) {
        VXLog("ERROR: addUIShaderMesh vertex data value %d is not a number",
              int(v * size_t(floatsPerVertex) + size_t(k) + 1));
        return refuse();
      }
    }
  }

  // The mesh is held pending until prepareFrame moves it into shaderMeshes and uploads its
  // vertices.
  UIShaderMesh& mesh = pendingShaderMeshes[id];
  mesh.drawable = std::make_unique<VXDrawable>(cache, cache->context->mainRenderPassInfo, shaderName, 1,
                                               std::vector{layout.binding}, layout.attributes, 0, cache->vrActive);
  // The per-mesh vertex-stage block "v0" holds the view matrix followed by the animation time,
  // both written in updateUniforms.
  mesh.drawable->addDynamicUBO_(kUniformBlockSize, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  mesh.drawable->addCameraUBO(*cache->cameraUBO);
  mesh.drawable->finalize();
  mesh.vertexCount = int32_t(vertexCount);
  mesh.vertexData = std::move(data);
  mesh.meshOrigin = origin;
  vxbind::Stack<uint64_t>::push(L, id);
  return 1;
}

void WorldUIObjectManager::removeUIMesh(uint64_t uniqueID) {
  // Live meshes wait for prepareFrame; pending ones are released now.
  if (shaderMeshes.count(uniqueID)) {
    shaderMeshesToRemove.insert(uniqueID);
    return;
  }
  auto pending = pendingShaderMeshes.find(uniqueID);
  if (pending == pendingShaderMeshes.end()) return;
  releaseShaderMesh(pending->second);
  pendingShaderMeshes.erase(pending);
}

void WorldUIObjectManager::releaseShaderMesh(UIShaderMesh& mesh) {
  // The buffer is destroyed only if its upload succeeded; the drawable is dropped in every case.
  if (mesh.bufferCreated) cache->context->destroySingleBuffer(mesh.vertexBuffer);
  mesh.vertexBuffer = VMABuffer{};
  mesh.bufferCreated = false;
  mesh.drawable.reset();
}

void WorldUIObjectManager::releaseModel(uint64_t uniqueID, UIModelRecord& record) {
  // An unregistered record has no buffers and no renderer entry, so there is nothing to release.
  if (!record.registered) return;
  if (objectRenderer) objectRenderer->removeExternalRecord(uniqueID);
  for (auto* buffer : {&record.mainBuffer, &record.shadowBuffer, &record.edgeDecalBuffer}) {
    if (*buffer) (*buffer)->release();
    buffer->reset();
  }
  record.registered = false;
}

// ---- Per frame ----

void WorldUIObjectManager::prepareFrame(FrameCommandBuffers& frame) {
  // Pending meshes are merged before removals are applied. removeUIMesh drops pending meshes
  // itself, so the removal set holds only meshes that were live when removed.
  for (auto& [id, mesh] : pendingShaderMeshes) shaderMeshes[id] = std::move(mesh);
  pendingShaderMeshes.clear();

  for (uint64_t id : shaderMeshesToRemove) {
    auto found = shaderMeshes.find(id);
    if (found == shaderMeshes.end()) continue;
    releaseShaderMesh(found->second);
    shaderMeshes.erase(found);
  }
  shaderMeshesToRemove.clear();

  // UI models follow the same order: merge first, then release and erase the removed ones.
  for (auto& [id, record] : pendingUIModels) uiModels[id] = std::move(record);
  pendingUIModels.clear();

  for (uint64_t id : uiModelsToRemove) {
    auto found = uiModels.find(id);
    if (found == uiModels.end()) continue;
    releaseModel(id, found->second);
    uiModels.erase(found);
  }
  uiModelsToRemove.clear();

  for (auto& [id, mesh] : shaderMeshes) {
    // Already-uploaded meshes are skipped. A failed mesh keeps its vertex data and is retried
    // every frame.
    if (mesh.bufferCreated) continue;
    // A buffer that could not be made (device memory short, say) is logged; the vertex data stays
    // for the next frame's attempt.
    std::string failure;
    try {
      uploadVertexBuffer(*cache->context, frame, mesh.vertexBuffer, mesh.vertexData.size() * sizeof(float),
                         mesh.vertexData.data(), "WorldUIObjectManager");
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // An upload that returns without a buffer also counts as a failure.
    if (failure.empty() && mesh.vertexBuffer.buffer == VK_NULL_HANDLE) failure = "no buffer was made";
    if (!failure.empty()) {
      mesh.vertexBuffer = VMABuffer{};
      VXLog("ERROR: the vertex buffer of shader mesh %llx could not be made (%s); tried again next frame",
            static_cast<unsigned long long>(id), failure.c_str());
      continue;
    }
    mesh.bufferCreated = true;
    // The CPU copy is freed once the GPU holds the data.
    mesh.vertexData.clear();
    mesh.vertexData.shrink_to_fit();
  }

  bool copied = false;
  VkCommandBuffer cmd = frame.current();
  for (auto& [id, record] : uiModels) {
    // Each live model is registered only once: its buffers are made and it is handed to the
    // renderer on the first frame after it became live.
    if (record.registered) continue;
    auto makeBuffer = [&](std::unique_ptr<StaticBuffer>& buffer, uint64_t size, size_t count, const void* data,
                          const char* name, VMABuffer& slot, int32_t& slotCount) {
      // An empty vertex list makes no buffer and leaves the render record's slot and count
      // unchanged.
      if (count == 0) return;
      buffer = std::make_unique<StaticBuffer>(cache->context, cmd, size, int32_t(count), data, name);
      slot = buffer->deviceBuffer;
      slotCount = int32_t(count);
      copied = true;
    };
    ObjectRenderRecord& render = record.render;
    makeBuffer(record.mainBuffer, sizeof(ObjectVertex), record.mainVertices.size(), record.mainVertices.data(),
               "world ui dynamic_object", render.mesh, render.meshVertexCount);
    makeBuffer(record.shadowBuffer, sizeof(ObjectVertex), record.shadowVertices.size(),
               record.shadowVertices.data(), "world ui dynamic_object shadow", render.shadowMesh,
               render.shadowMeshVertexCount);
    makeBuffer(record.edgeDecalBuffer, sizeof(ObjectDecalVertex), record.edgeDecalVertices.size(),
               record.edgeDecalVertices.data(), "world ui dynamic_object edge decals", render.edgeDecalMesh,
               render.edgeDecalVertexCount);
    // The renderer gets a pointer into the record, and releaseModel withdraws it before the record
    // is erased.
    if (objectRenderer) objectRenderer->addExternalRecord(id, &render);
    record.registered = true;
  }
  // The barrier is recorded only when some buffer was copied this frame.
  if (copied) {
    // The copies reach the vertex input of the draws recorded after them in this buffer.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
  }
}

void WorldUIObjectManager::updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& forward,
                                          const glm::dvec3& up) {
  // Without a world the shaders see time 0.
  const float animationTime = world ? float(world->animationTime) : 0.0f;
  for (auto& [id, mesh] : shaderMeshes) {
    if (!mesh.drawable) continue;
    void* block = mappedBlock(*mesh.drawable, "v0");
    if (!block) continue;
    // The eye is placed in the same origin-relative, scaled space as the mesh's vertices, so the
    // view matrix matches them.
    const glm::dvec3 eye = (cameraPosition - mesh.meshOrigin) * kRenderScale;
    const glm::mat4 view(glm::lookAt(eye, eye + forward, up));
    // The block layout is 64 bytes of view matrix followed by the time as one float.
    std::memcpy(block, &view, sizeof(view));
    std::memcpy(static_cast<char*>(block) + sizeof(view), &animationTime, sizeof(animationTime));
  }
}

void WorldUIObjectManager::drawShaderMeshes(FrameCommandBuffers& frame, int32_t buffer) {
  for (auto& [id, mesh] : shaderMeshes) {
    // Meshes still waiting for a buffer are not drawn.
    if (!mesh.bufferCreated || !mesh.drawable) continue;
    drawVertices(frame, *mesh.drawable, buffer, mesh.vertexBuffer.buffer, uint32_t(mesh.vertexCount));
  }
}

// ---- The script class ----

void WorldUIObjectManager::registerLua() {
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<WorldUIObjectManager>("UIObjectManager")
      .addFunction("addUIModel", &WorldUIObjectManager::addUIModel)
      .addFunction("updateUIModel", &WorldUIObjectManager::updateUIModel)
      .addFunction("removeUIModel", &WorldUIObjectManager::removeUIModel)
      .addFunction("getPlaceholderOffset", &WorldUIObjectManager::getPlaceholderOffset)
      .addFunction("getPlaceholderRotation", &WorldUIObjectManager::getPlaceholderRotation)
      .addFunction("addUIShaderMesh", &WorldUIObjectManager::addUIShaderMesh)
      .addFunction("removeUIMesh", &WorldUIObjectManager::removeUIMesh)
      .endClass();
  // Once the class exists, the scripts' module receives this manager through setBridge.
  environment->getModule("mainThread/uiObjectManager")->callFunction("setBridge", this);
}
