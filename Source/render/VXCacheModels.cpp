// Models and the vertex buffers of model views and game-object views.
#include "render/VXCache.h"

#include "foundation/Log.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"

namespace {

// A device-local vertex buffer of `vertices`, recorded into the frame being recorded; nothing for
// an empty list (no zero-sized request).
template <typename Vertex>
int32_t uploadViewVertices(VulkanContext* context, FrameCommandBuffers* frame, const std::vector<Vertex>& vertices,
                           VMABuffer& out, const char* label) {
  if (vertices.empty()) return 0;
  context->createDeviceLocalBuffer(frame->current(), out, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                   vertices.size() * sizeof(Vertex), vertices.data(), label);
  return static_cast<int32_t>(vertices.size());
}

}  // namespace

Model* VXCache::getModel(int32_t index) {
  auto found = models.find(index);
  if (found != models.end()) return found->second.get();
  auto model = std::make_unique<Model>(index, *luaEnvironment, *materialTable, modManager->resourceOverrides());
  // The reader names a model after the files it found: no name means that the index has no model
  // information or that none of its files is there. Nothing is kept, so that a later request (after
  // a mod or a script has supplied the model) reads it again.
  if (model->name.empty()) {
    VXLog("ERROR:Failed to load model with index:%d", index);
    return nullptr;
  }
  return models.emplace(index, std::move(model)).first->second.get();
}

ModelViewBuffers VXCache::getModelViewBuffers_(FrameCommandBuffers* frame, Model* model,
                                               const std::map<int32_t, int32_t>& materialRemap,
                                               int32_t overrideMaterial) {
  std::string key = modelViewBuffersKey(model->modelIndex, materialRemap, overrideMaterial);
  auto found = modelViewBuffers.find(key);
  if (found != modelViewBuffers.end()) return found->second;
  const ModelViewVertices vertices = modelViewVertices(*model, *materialTable, materialRemap, overrideMaterial);
  ModelViewBuffers buffers;
  buffers.vertexCount = uploadViewVertices(context, frame, vertices.triangles, buffers.vertexBuffer, "model view");
  buffers.edgeDecalVertexCount =
      uploadViewVertices(context, frame, vertices.decals, buffers.edgeDecalBuffer, "model view edge decals");
  modelViewBuffers.emplace(std::move(key), buffers);
  return buffers;
}

ModelViewBuffers VXCache::getGameObjectViewBuffers_(FrameCommandBuffers* frame, Model* model,
                                                    const std::map<std::string, SubModelAttachment>& subModels) {
  std::string key = gameObjectViewBuffersKey(model->modelIndex, subModels);
  auto found = gameObjectViewBuffers.find(key);
  if (found != gameObjectViewBuffers.end()) return found->second;
  const GameObjectViewVertices vertices =
      gameObjectViewVertices(*model, subModels, [this](int32_t index) -> const Model* { return getModel(index); });
  ModelViewBuffers buffers;
  if (model->skinned) {
    buffers.vertexCount =
        uploadViewVertices(context, frame, vertices.bonedTriangles, buffers.vertexBuffer, "game object view");
    buffers.edgeDecalVertexCount = uploadViewVertices(context, frame, vertices.bonedDecals, buffers.edgeDecalBuffer,
                                                      "game object view edge decals");
  } else {
    buffers.vertexCount = uploadViewVertices(context, frame, vertices.triangles, buffers.vertexBuffer, "game object view");
    buffers.edgeDecalVertexCount =
        uploadViewVertices(context, frame, vertices.decals, buffers.edgeDecalBuffer, "game object view edge decals");
  }
  gameObjectViewBuffers.emplace(std::move(key), buffers);
  return buffers;
}
