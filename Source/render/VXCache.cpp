/*
 * Builds and tears down the resource cache. The constructor stores the shared objects it is
 * handed, then creates the object reflection cube map and lists the font files by name without
 * extension. It loads the square BRDF table and either adopts an atmosphere handed on from an
 * earlier cache or builds a new one. The destructor releases the owned resources in a fixed order.
 * It then destroys the vertex buffers of both view-buffer maps through the context.
 */
#include "render/VXCache.h"

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/VulkanContext.h"

VXCache::VXCache(VulkanContext* context_, VXLuaEnvironment* luaEnvironment_, ModManager* modManager_,
                 MaterialTable* materialTable_, Database* appDatabase_, CameraUBO* cameraUBO_, VXSteam* steam_,
                 PixelTexture* randomDirectionTexture_, bool vrActive_, WorldUIObjectManager* worldUIObjectManager_,
                 std::unique_ptr<VXAtmosphere> keptAtmosphere)
    : luaEnvironment(luaEnvironment_), context(context_), modManager(modManager_), appDatabase(appDatabase_),
      materialTable(materialTable_), cameraUBO(cameraUBO_), steam(steam_),
      randomDirectionTexture(randomDirectionTexture_), worldUIObjectManager(worldUIObjectManager_),
      vrActive(vrActive_) {
  objectCubeMap = std::make_unique<ObjectPBRCubeMap>(context);
  // Font files come from the resource folder itself; mods do not add fonts here.
  for (const std::string& entry : getDirectoryContents(getResourcePath("fonts/fontFiles"))) {
    // Extensions are stripped so that entries compare equal to the "<name><size>" keys that
    // findOrLoadFont builds.
    fontFileNames.insert(removeExtensionForPath(entry));
  }
  brdfTable = std::make_unique<RawTexture>(context, getResourcePath(kBrdfTablePath),
                                           glm::ivec2(kBrdfTableSize, kBrdfTableSize));
  // When keptAtmosphere is moved in, the caller's pointer is left empty and no new atmosphere is
  // built.
  if (keptAtmosphere) {
    atmosphere = std::move(keptAtmosphere);
  } else {
    // Built last, with the cache itself as its argument, after every other member has been set.
    atmosphere = std::make_unique<VXAtmosphere>(this);
  }
}

VXCache::~VXCache() {
  objectCubeMap.reset();
  brdfTable.reset();
  atmosphere.reset();
  pendingTextureUploads.clear();
  textures.clear();
  fonts.clear();
  pipelines.clear();
  models.clear();
  // Both maps are walked by one loop body through pointers, so neither map is copied.
  for (const auto* views : {&modelViewBuffers, &gameObjectViewBuffers}) {
    for (const auto& [key, buffers] : *views) {
      // A count of 0 means the buffer was never created, because empty vertex lists skip the
      // upload. Only buffers that were actually made are destroyed.
      if (buffers.vertexCount > 0) context->destroySingleBuffer(buffers.vertexBuffer);
      if (buffers.edgeDecalVertexCount > 0) context->destroySingleBuffer(buffers.edgeDecalBuffer);
    }
  }
}
