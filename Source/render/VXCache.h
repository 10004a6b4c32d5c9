#pragma once
// The main thread's cache of loaded resources and its hub of shared rendering objects. It loads
// each resource once, on first request, and keeps it until the cache is destroyed (nothing is
// evicted); it owns the BRDF table, the atmosphere and the object reflection cube map, and carries
// the application's and the world scene's objects so that anything handed the cache reaches them.
//
// One cache exists per main-thread Lua environment: the application creates it when it registers
// the main thread's script interface and deletes it, after waiting for the device to go idle,
// when it rebuilds that environment. Everything here runs on the main thread, except the making of
// pipeline objects: those may be queued to the context's PipelineBuilder, whose thread makes them
// while the main thread goes on (see getPipeline and GraphicsPipeline).
//
// Each group of operations has its own source file (VXCache.cpp: construction and destruction;
// VXCachePipelines.cpp: pipelines from descriptions; VXCacheTextures.cpp: textures;
// VXCacheModels.cpp: models and the view buffers; VXCacheFonts.cpp: bitmap fonts and their
// substitute sizes; VXCacheLua.cpp: the script interface).
//
// Textures are uploaded only through `currentCommandBuffer`: the application points it at the
// frame command buffer right after the frame has begun, calls recordPendingTextureUploads, and
// resets it to null before submitting. A texture created while a frame is recorded is uploaded in
// that frame (while one of the frame's render passes is open, through one-time commands that
// finish first, as no copy may be recorded inside a pass); one created between frames waits for
// the next. Model view buffers are recorded into
// the frame being recorded and can be drawn from that frame on.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <vulkan/vulkan.h>

#include "objects/Model.h"
#include "render/BitmapFont.h"
#include "render/CameraUBO.h"
#include "render/GraphicsPipeline.h"
#include "render/ModelViewVertices.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "scripting/bind/LuaRef.h"

class Database;
class FrameCommandBuffers;
class MaterialTable;
class ModManager;
class VulkanContext;
class VXLuaEnvironment;
class VXSteam;
class WorldUIObjectManager;

// The PipelineOptions of a description's "options" value (nil: the defaults). Values of the wrong
// type are logged with the pipeline's name and the key, and leave that option's default.
PipelineOptions readPipelineOptions(const std::string& pipelineName, const LuaRef& options);

// The vertex buffers of a model view or a game-object view; a count of 0 means the buffer was not
// made. Callers receive copies; the cache keeps its own and releases the buffers.
struct ModelViewBuffers {
  VMABuffer vertexBuffer;
  int32_t vertexCount = 0;
  VMABuffer edgeDecalBuffer;
  int32_t edgeDecalVertexCount = 0;
};

// The texture key: "%s_%d_%d_%d_%d_%d_%d_%s" of the absolute path, repeat, keepOrientation and
// mipmaps (0 or 1), minFilter, magFilter, mipmapMode and the absolute alpha path ("" for none).
std::string textureKey(const std::string& path, const TextureOptions& options, const std::string& alphaPath);

class VXCache {
 public:
  // Stores the references, then builds the object cube map, lists the font files of
  // "fonts/fontFiles" in the resource folder, loads "img/brdf.RAW" (64 x 64) and builds the
  // atmosphere. The storefront object, the world's UI object manager (null without a world) and
  // the random-direction texture are only carried.
  //
  // `keptAtmosphere`, when given, is an atmosphere an earlier cache of the same context built: the
  // cache owns it from here on instead of building its own. Its tables come from the resource
  // folder alone (no mod, script or setting changes them), so it is the atmosphere this cache
  // would build; the application hands the old cache's one on when it rebuilds its Lua side, which
  // spares that rebuild reading and uploading the 32 MiB inscatter table again.
  VXCache(VulkanContext* context, VXLuaEnvironment* luaEnvironment, ModManager* modManager,
          MaterialTable* materialTable, Database* appDatabase, CameraUBO* cameraUBO, VXSteam* steam,
          PixelTexture* randomDirectionTexture, bool vrActive, WorldUIObjectManager* worldUIObjectManager,
          std::unique_ptr<VXAtmosphere> keptAtmosphere = nullptr);
  // Destroys, in this order, the object cube map, the BRDF table, the atmosphere (unless it was
  // taken out for the next cache), every texture,
  // every font, every pipeline (one still queued to the context's builder is taken off its queue
  // unmade) and every model at once (the application has waited for the device to be idle), then
  // hands the view buffers to the deferred release.
  ~VXCache();
  VXCache(const VXCache&) = delete;
  VXCache& operator=(const VXCache&) = delete;

  // The pipeline of (name, variant): the cached one whatever the other arguments are, else one
  // built from the description "mainThread/shaders/<name>" and cached. Null, with nothing cached,
  // when the description lacks a usable "vertPath" or "fragPath" (logged). A pipeline whose Vulkan
  // objects failed is cached and returned like any other: check GraphicsPipeline::usable().
  // While `deferPipelineObjects` is set, only the layouts are made at once and the pipeline
  // object is queued to the context's `pipelineBuilder`: the world's load asks for its renderers'
  // pipelines so and goes on while they are made; each one is waited for (or made at once, when
  // still queued) where its object is first needed. The context makes what is still queued before
  // it destroys any render pass.
  GraphicsPipeline* getPipeline(const std::string& name, const RenderPassInfo& renderPassInfo,
                                const std::vector<VkVertexInputBindingDescription>& vertexBindings,
                                const std::vector<VkVertexInputAttributeDescription>& vertexAttributes,
                                const std::vector<DescriptorBindingInfo>& bindings, int32_t variant);

  // The texture of the key, or a new one (stored, queued for upload and recorded at once when a
  // frame is being recorded). Never null: an image that failed to load is cached like any other.
  ImageTexture* getTextureForAbsolutePaths(const std::string& path, const TextureOptions& options,
                                           const std::string& alphaPath);
  // Linear filters and mipmap mode, no alpha image.
  ImageTexture* getTextureAbsolute(const std::string& path, bool repeat, bool keepOrientation, bool mipmaps);
  // The path (and the alpha path when not empty) resolved through the mods' resource overrides.
  ImageTexture* getTexture(const std::string& relativePath, bool repeat, bool keepOrientation, bool mipmaps);
  ImageTexture* getTextureWithOptions(const std::string& relativePath, const TextureOptions& options,
                                      const std::string& alphaRelativePath);
  // Records every pending upload into currentCommandBuffer; nothing while it is null.
  void recordPendingTextureUploads();

  // The font `name` at pixel size `size`, with a normal map for lit 3-D text or without. The font
  // of "<name><size>" when the resource folder lists that font file; otherwise the nearest
  // substitute the folder lists, searched in four runs: sizes above up to twice the size, below
  // down to half of it, from twice the size up to 216, then from half the size down to 8. A
  // substitute is logged as "WARNING: using larger (smaller) substitute font ..." when it is
  // loaded, and `scale` becomes size / substitute size (1.0 otherwise); without any,
  // "ERROR:no suitable font found for:<name> at size:<size>" and null. Each font is loaded once
  // under "<name><size>_<0|1>" with the offset and reversed mark the scripts had set for its name
  // by then, and lives as long as the cache; a request that found a font is answered from then on
  // without searching again.
  BitmapFont* getFont(const std::string& name, int32_t size, double& scale, bool withNormalMap);

  // The model of `index`, read on first request with the cache's environment, material table and
  // the mods' resource overrides, and kept. Null, with "ERROR:Failed to load model with index:%d",
  // when the index has no model information or none of its files is found; nothing is kept then,
  // and the next request reads it again. A model whose found files are damaged is kept as read.
  Model* getModel(int32_t index);
  void cacheModel(int32_t index) { getModel(index); }

  // The buffers of a model view (see ModelViewVertices.h), built on first request with their
  // copies recorded into frameCommandBuffers' current buffer.
  ModelViewBuffers getModelViewBuffers_(FrameCommandBuffers* frameCommandBuffers, Model* model,
                                        const std::map<int32_t, int32_t>& materialRemap, int32_t overrideMaterial);
  ModelViewBuffers getGameObjectViewBuffers_(FrameCommandBuffers* frameCommandBuffers, Model* model,
                                             const std::map<std::string, SubModelAttachment>& subModels);

  // The script interface in `luaEnvironment`'s state: namespace "VX" with the classes "Cache"
  // ("getTexture", "getTextureAbsolute", "setFontOffset", "setFontReversed", "cacheModel") and
  // "ImageTexture" (property "size", a vec2), and the global "VXCache".
  static void registerLuaClasses(VXCache* cache, VXLuaEnvironment* luaEnvironment);

  std::map<std::string, std::unique_ptr<ImageTexture>> textures;
  std::map<std::string, std::unique_ptr<BitmapFont>> fonts;
  std::map<int32_t, std::unique_ptr<Model>> models;
  // While set, getPipeline queues pipeline objects to the context's builder.
  bool deferPipelineObjects = false;
  std::map<std::string, std::map<int32_t, std::unique_ptr<GraphicsPipeline>>> pipelines;
  std::map<std::string, ModelViewBuffers> modelViewBuffers;
  std::map<std::string, ModelViewBuffers> gameObjectViewBuffers;
  std::set<ImageTexture*> pendingTextureUploads;
  // While set (by a loading world, which owns it), new textures take their files' pixels from it
  // when it decoded them ahead.
  ImageDecodeAhead* decodedImages = nullptr;
  VkCommandBuffer currentCommandBuffer = VK_NULL_HANDLE;
  // Set by the scripts ("setFontOffset", "setFontReversed") for the fonts.
  std::map<std::string, glm::dvec2> fontOffsets;
  std::set<std::string> reversedFonts;
  std::set<std::string> fontFileNames;
  VXLuaEnvironment* luaEnvironment;
  VulkanContext* context;
  ModManager* modManager;
  Database* appDatabase;
  MaterialTable* materialTable;
  std::unique_ptr<ObjectPBRCubeMap> objectCubeMap;
  std::unique_ptr<RawTexture> brdfTable;
  CameraUBO* cameraUBO;
  std::unique_ptr<VXAtmosphere> atmosphere;
  VXSteam* steam;
  PixelTexture* randomDirectionTexture;
  WorldUIObjectManager* worldUIObjectManager;
  bool vrActive;
  // The storefront's installed workshop folders (set by the application from its storefront
  // object; null without one). The globe view hands them to its preview thread's mod host.
  const std::vector<std::string>* workshopFolders = nullptr;

 private:
  // getFont without the kept answers: the loaded font of the request, else its file's, else a
  // substitute's (see getFont).
  BitmapFont* findOrLoadFont(const std::string& name, int32_t size, double& scale, bool withNormalMap);

  // getTexture's requests (relative path, a zero byte, the three flags as digits) and what they
  // resolved to; the keys of the last requests in storage kept from call to call.
  std::map<std::string, ImageTexture*> texturesByRelativeKey;
  std::string relativeKeyScratch;
  std::string textureKeyScratch;
  // What getFont answered for (name, size, normal-map flag) with a font. Fonts are never evicted
  // and the listed font files never change for this cache, so a request that found a font always
  // finds the same one at the same scale: views ask every frame without building key texts or
  // searching substitutes again. Failed requests are not kept (each one is logged).
  struct FontAnswer {
    BitmapFont* font;
    double scale;
  };
  std::map<std::string, std::map<std::pair<int32_t, bool>, FontAnswer>> fontAnswers;
};
