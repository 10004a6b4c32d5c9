#pragma once
// The main thread's cache of loaded resources and its hub of shared rendering objects. It loads
// each resource once, on first request, and keeps it until the cache is destroyed (nothing is
// evicted); it owns the BRDF table, the atmosphere and the object reflection cube map, and carries
// the application's and the world scene's objects so that anything handed the cache reaches them.
//
// One cache exists per main-thread Lua environment: the application creates it when it registers
// the main thread's script interface and deletes it, after waiting for the device to go idle,
// when it rebuilds that environment. Everything here runs on the main thread; no locks.
//
// Each group of operations has its own source file (VXCache.cpp: construction and destruction;
// VXCachePipelines.cpp: pipelines from descriptions).

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "render/CameraUBO.h"
#include "render/GraphicsPipeline.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "scripting/bind/LuaRef.h"

class Database;
class MaterialTable;
class ModManager;
class VulkanContext;
class VXLuaEnvironment;
class VXSteam;
class WorldUIObjectManager;

// The PipelineOptions of a description's "options" value (nil: the defaults). Values of the wrong
// type are logged with the pipeline's name and the key, and leave that option's default.
PipelineOptions readPipelineOptions(const std::string& pipelineName, const LuaRef& options);

class VXCache {
 public:
  // Stores the references, then builds the object cube map, lists the font files of
  // "fonts/fontFiles" in the resource folder, loads "img/brdf.RAW" (64 x 64) and builds the
  // atmosphere. The storefront object, the world's UI object manager (null without a world) and
  // the random-direction texture are only carried.
  VXCache(VulkanContext* context, VXLuaEnvironment* luaEnvironment, ModManager* modManager,
          MaterialTable* materialTable, Database* appDatabase, CameraUBO* cameraUBO, VXSteam* steam,
          PixelTexture* randomDirectionTexture, bool vrActive, WorldUIObjectManager* worldUIObjectManager);
  // Destroys, in this order, the object cube map, the BRDF table, the atmosphere and every pipeline,
  // at once: the application has waited for the device to be idle.
  ~VXCache();
  VXCache(const VXCache&) = delete;
  VXCache& operator=(const VXCache&) = delete;

  // The pipeline of (name, variant): the cached one whatever the other arguments are, else one
  // built from the description "mainThread/shaders/<name>" and cached. Null, with nothing cached,
  // when the description lacks a usable "vertPath" or "fragPath" (logged). A pipeline whose Vulkan
  // objects failed is cached and returned like any other: check GraphicsPipeline::usable().
  GraphicsPipeline* getPipeline(const std::string& name, const RenderPassInfo& renderPassInfo,
                                const std::vector<VkVertexInputBindingDescription>& vertexBindings,
                                const std::vector<VkVertexInputAttributeDescription>& vertexAttributes,
                                const std::vector<DescriptorBindingInfo>& bindings, int32_t variant);

  std::map<std::string, std::map<int32_t, std::unique_ptr<GraphicsPipeline>>> pipelines;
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
};
