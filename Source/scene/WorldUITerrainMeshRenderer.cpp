/*
 * Carries out the terrain-outline meshes that scripts add, rebuild, hide and remove, and steps
 * them through upload, uniform writing and drawing each frame. A mesh gets its drawable and its
 * outline as soon as it is added, so a script can update it while it is still pending; findMesh
 * looks in both maps. The per-mesh flags uploaded, dirty, hidden and uniformsWritten carry state
 * between the calls. Script edits only change vertex lists and flags, and buffer work happens in
 * prepareFrame.
 */
#include "scene/WorldUITerrainMeshRenderer.h"

#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/WorldUnits.h"
#include "render/CameraUBO.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "scene/LocalPlayer.h"
#include "scene/TerrainCellOutline.h"
#include "scene/World.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "services/PhysicsQueries.h"
#include "ui/ViewDrawing.h"

namespace {

// The view matrix of a mesh: a right-handed look-at from the camera relative to the mesh origin,
// built in double precision, converted last.
glm::mat4 meshViewMatrix(const glm::dvec3& cameraPosition, const glm::dvec3& origin, const glm::dvec3& forward,
                         const glm::dvec3& up) {
  // The camera is taken relative to the mesh origin in doubles before anything becomes float, so
  // the eye stays small even far from the world origin: a camera at x = 1000.5 with origin x =
  // 1000 gives an eye of 0.5 × kRenderScale.
  const glm::dvec3 eye = (cameraPosition - origin) * kRenderScale;
  // forward is only a direction, so eye + forward is a target one unit ahead, which is all lookAt
  // needs.
  return glm::mat4(glm::lookAt(eye, eye + forward, up));
}

}  // namespace

// These are defined here rather than in the header because destroying std::unique_ptr<VXDrawable>
// needs the complete type, and only this file includes VXDrawable.
UITerrainMesh::UITerrainMesh() = default;
UITerrainMesh::~UITerrainMesh() = default;
UITerrainMesh::UITerrainMesh(UITerrainMesh&&) noexcept = default;
UITerrainMesh& UITerrainMesh::operator=(UITerrainMesh&&) noexcept = default;

WorldUITerrainMeshRenderer::WorldUITerrainMeshRenderer(VXLuaEnvironment* environment_, World* world_, VXCache* cache_,
                                                       PhysicsQueries* physicsQueries_)
    : environment(environment_), world(world_), cache(cache_), physicsQueries(physicsQueries_) {}

WorldUITerrainMeshRenderer::~WorldUITerrainMeshRenderer() {
  for (auto& [id, mesh] : activeMeshes) releaseMesh(mesh);
  for (auto& [id, mesh] : pendingMeshes) releaseMesh(mesh);
}

void WorldUITerrainMeshRenderer::releaseMesh(UITerrainMesh& mesh) {
  // Only an uploaded mesh owns a buffer. Resetting the handle and the flag afterwards stops a
  // second release or a later upload from destroying the same buffer again.
  if (mesh.uploaded) cache->context->destroySingleBuffer(mesh.vertexBuffer);
  mesh.vertexBuffer = VMABuffer{};
  mesh.uploaded = false;
  mesh.drawable.reset();
}

UITerrainMesh* WorldUITerrainMeshRenderer::findMesh(uint64_t meshID) {
  auto active = activeMeshes.find(meshID);
  if (active != activeMeshes.end()) return &active->second;
  auto pending = pendingMeshes.find(meshID);
  return pending != pendingMeshes.end() ? &pending->second : nullptr;
}

std::string WorldUITerrainMeshRenderer::addUITerrainMesh(const std::string& pipelineName, const LuaRef& vertexTable) {
  // The ID is pre-incremented, so the first mesh gets 1.
  const uint64_t meshID = ++lastMeshID;
  UITerrainMesh& mesh = pendingMeshes[meshID];
  const VkVertexInputBindingDescription binding{0, 3 * sizeof(float), VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription position{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
  mesh.drawable = std::make_unique<VXDrawable>(cache, cache->context->mainRenderPassInfo, pipelineName, 1,
                                               std::vector{binding}, std::vector{position}, 0, cache->vrActive);
  // The bindings are added in the order "v0" then the camera block, and finalize comes only after
  // both.
  mesh.drawable->addDynamicUBO_(kUniformBlockSize, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  mesh.drawable->addCameraUBO(*cache->cameraUBO);
  mesh.drawable->finalize();
  // Without a world or a local player the origin stays at zero.
  if (world && world->localPlayer) mesh.origin = world->localPlayer->pos;
  // If this build fails, the mesh still exists with vertexCount 0. prepareFrame then never uploads
  // it and nothing draws it.
  updateUITerrainMesh(meshID, vertexTable);
  return uniqueIDToString(meshID);
}

void WorldUITerrainMeshRenderer::updateUITerrainMesh(uint64_t meshID, const LuaRef& vertexTable) {
  UITerrainMesh* mesh = findMesh(meshID);
  if (!mesh || !vertexTable.isTable()) return;
  const LuaRef first = vertexTable[1];
  if (first.isNil()) return;
  const VertID vertID = first.cast<uint64_t>();

  // Copied at once: the snapshot the pointers lead into is the logic thread's to refill.
  const std::vector<OutlineFace> faces = copyOutlineFaces(physicsQueries->getTerrainFacesForIDs({vertID}));
  CellOutline outline;
  // The vector is moved into the outline and back on both paths, so its capacity survives a failed
  // build too. On failure vertexCount and dirty are left as they were, so a previously uploaded
  // outline stays drawn.
  outline.vertices = std::move(mesh->vertices);  // reuse the capacity kept after the last upload
  if (buildCellOutline(vertID, faces, mesh->origin, outline) != CellOutlineResult::Built) {
    mesh->vertices = std::move(outline.vertices);
    return;
  }
  mesh->vertices = std::move(outline.vertices);
  mesh->vertexCount = outline.vertexCount;
  mesh->dirty = true;
}

void WorldUITerrainMeshRenderer::setTerrainMeshHidden(uint64_t meshID, bool hidden) {
  auto found = activeMeshes.find(meshID);
  if (found == activeMeshes.end()) return;
  UITerrainMesh& mesh = found->second;
  if (mesh.hidden == hidden) return;
  mesh.hidden = hidden;
  // Clearing the flag on every change means a mesh that is shown again is not drawn until
  // updateUniforms writes its block again.
  mesh.uniformsWritten = false;
}

void WorldUITerrainMeshRenderer::removeUITerrainMesh(uint64_t meshID) {
  // An active mesh is only queued here, and prepareFrame releases it. A pending mesh has no buffer
  // yet, so it is released and erased at once.
  if (activeMeshes.count(meshID)) {
    removedMeshIDs.insert(meshID);
    return;
  }
  auto pending = pendingMeshes.find(meshID);
  if (pending == pendingMeshes.end()) return;
  releaseMesh(pending->second);
  pendingMeshes.erase(pending);
}

void WorldUITerrainMeshRenderer::prepareFrame(FrameCommandBuffers& frame) {
  for (auto& [id, mesh] : pendingMeshes) activeMeshes[id] = std::move(mesh);
  pendingMeshes.clear();

  for (uint64_t id : removedMeshIDs) {
    auto found = activeMeshes.find(id);
    if (found == activeMeshes.end()) continue;
    releaseMesh(found->second);
    activeMeshes.erase(found);
  }
  removedMeshIDs.clear();

  for (auto& [id, mesh] : activeMeshes) {
    // Skips meshes with no vertices and uploaded ones with no change since their last upload.
    if (mesh.vertexCount <= 0 || (mesh.uploaded && !mesh.dirty)) continue;
    if (mesh.uploaded) cache->context->destroySingleBuffer(mesh.vertexBuffer);
    mesh.vertexBuffer = VMABuffer{};
    // The size is in bytes: for 30 vertices, 90 floats give 360 bytes.
    uploadVertexBuffer(*cache->context, frame, mesh.vertexBuffer, mesh.vertices.size() * sizeof(float),
                       mesh.vertices.data(), "WorldUITerrainMeshRenderer");
    mesh.vertices.clear();
    // If no buffer was made, the mesh stays not uploaded and is never drawn. Because dirty is
    // cleared, it is not retried until the next successful update.
    mesh.uploaded = mesh.vertexBuffer.buffer != VK_NULL_HANDLE;
    mesh.dirty = false;
  }
}

void WorldUITerrainMeshRenderer::updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                                                const glm::dvec3& up) {
  // Without a world the time field is written as 0.
  const float animationTime = world ? float(world->animationTime) : 0.0f;
  for (auto& [id, mesh] : activeMeshes) {
    if (mesh.hidden || mesh.vertexCount <= 0 || !mesh.drawable) continue;
    void* block = mappedBlock(*mesh.drawable, "v0");
    if (!block) continue;
    const glm::mat4 view = meshViewMatrix(cameraPosition, mesh.origin, viewDirection, up);
    // The block layout is a 64-byte matrix followed by a 4-byte float, which makes the 68 bytes of
    // kUniformBlockSize.
    std::memcpy(block, &view, sizeof(view));
    std::memcpy(static_cast<char*>(block) + sizeof(view), &animationTime, sizeof(animationTime));
    mesh.uniformsWritten = true;
  }
}

void WorldUITerrainMeshRenderer::drawMeshes(FrameCommandBuffers& frame, int32_t buffer) {
  for (auto& [id, mesh] : activeMeshes) {
    if (!mesh.uniformsWritten || mesh.hidden || mesh.vertexCount <= 0 || !mesh.uploaded) continue;
    drawVertices(frame, *mesh.drawable, buffer, mesh.vertexBuffer.buffer, uint32_t(mesh.vertexCount));
  }
}

// ---- The script class ----

void WorldUITerrainMeshRenderer::registerLua() {
  // The class is bound before setBridge runs, so the module receives this object with its four
  // functions already callable.
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<WorldUITerrainMeshRenderer>("UITerrainMeshRenderer")
      .addFunction("addUITerrainMesh", &WorldUITerrainMeshRenderer::addUITerrainMesh)
      .addFunction("updateUITerrainMesh", &WorldUITerrainMeshRenderer::updateUITerrainMesh)
      .addFunction("setTerrainMeshHidden", &WorldUITerrainMeshRenderer::setTerrainMeshHidden)
      .addFunction("removeUITerrainMesh", &WorldUITerrainMeshRenderer::removeUITerrainMesh)
      .endClass();
  environment->getModule("mainThread/uiTerrainMeshRenderer")->callFunction("setBridge", this);
}
