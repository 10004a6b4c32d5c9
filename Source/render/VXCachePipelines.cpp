// Pipelines from the scripts' pipeline descriptions.
#include <cmath>

#include "foundation/Log.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

// Lua's own name for the value's type, such as "number" or "table", used in the error messages.
const char* luaTypeName(const LuaRef& value) { return lua_typename(value.state(), value.type()); }

// The one message for any field of the wrong type; callers then treat the field as missing, so a
// default or the absent-field path applies.
void logWrongType(const std::string& pipeline, const char* key, const LuaRef& value, const char* expected) {
  VXLog("ERROR: pipeline lua file:%s has a %s for \"%s\" where a %s belongs; it counts as absent", pipeline,
        luaTypeName(value), key, expected);
}

// The string of a description field; false when it is absent or not a string (logged).
bool readPath(const std::string& pipeline, const LuaRef& value, const char* key, std::string& out) {
  if (value.isNil()) return false;
  if (!value.isString()) {
    logWrongType(pipeline, key, value, "string");
    return false;
  }
  out = value.cast<std::string>();
  return true;
}

// A mode word: a listed word sets its code, any other word leaves the default.
void readWord(const std::string& pipeline, const LuaRef& options, const char* key,
              int32_t (*codeForWord)(const std::string&), int32_t& out) {
  LuaRef value = options[key];
  if (value.isNil()) return;
  if (!value.isString()) {
    logWrongType(pipeline, key, value, "string");
    return;
  }
  int32_t code = codeForWord(value.cast<std::string>());
  // codeForWord gives a negative code for a word it does not list; such a word is dropped without
  // a log, unlike a value of the wrong type.
  if (code >= 0) out = code;
}

void readByteCount(const std::string& pipeline, const LuaRef& options, const char* key, int32_t& out) {
  LuaRef value = options[key];
  if (value.isNil()) return;
  if (!value.isNumber()) {
    logWrongType(pipeline, key, value, "number");
    return;
  }
  double number = value.cast<double>();
  // The negated test also rejects NaN. 16 passes, while -1, 3.5 and 3e9 are each logged and leave
  // `out` unchanged; the upper bound is the largest int32_t, so the cast below cannot overflow.
  if (!(number >= 0.0 && number <= 2147483647.0) || std::floor(number) != number) {
    VXLog("ERROR: pipeline lua file:%s has %g for \"%s\", which is no byte count; it counts as absent", pipeline,
          number, key);
    return;
  }
  out = static_cast<int32_t>(number);
}

}  // namespace

PipelineOptions readPipelineOptions(const std::string& pipeline, const LuaRef& options) {
  PipelineOptions result;
  // No options table at all means every default of PipelineOptions.
  if (options.isNil()) return result;
  if (!options.isTable()) {
    logWrongType(pipeline, "options", options, "table");
    return result;
  }
  readWord(pipeline, options, "blendMode", blendModeForWord, result.blendMode);
  readWord(pipeline, options, "depth", depthModeForWord, result.depth);
  readWord(pipeline, options, "cull", cullModeForWord, result.cull);
  readWord(pipeline, options, "topology", topologyModeForWord, result.topology);
  readByteCount(pipeline, options, "pushConstantsVertSize", result.pushConstantsVertSize);
  readByteCount(pipeline, options, "pushConstantsFragSize", result.pushConstantsFragSize);
  // Lua truthiness applies: any value but nil and false turns it on, so 0 and "" enable alpha to
  // coverage too.
  result.alphaToCoverage = !LuaRef(options["alphaToCoverage"]).isNilOrFalse();
  LuaRef lineWidth = options["lineWidth"];
  if (!lineWidth.isNil()) {
    // An infinite or NaN width is logged as a wrong type and the default is kept.
    if (lineWidth.isNumber() && std::isfinite(lineWidth.cast<double>())) {
      result.lineWidth = lineWidth.cast<float>();
    } else {
      logWrongType(pipeline, "lineWidth", lineWidth, "finite number");
    }
  }
  return result;
}

GraphicsPipeline* VXCache::getPipeline(const std::string& name, const RenderPassInfo& renderPassInfo,
                                       const std::vector<VkVertexInputBindingDescription>& vertexBindings,
                                       const std::vector<VkVertexInputAttributeDescription>& vertexAttributes,
                                       const std::vector<DescriptorBindingInfo>& bindings, int32_t variant) {
  // Pipelines are cached by name, then by variant. A hit returns the first build of that pair,
  // whatever render pass, vertex input or bindings this call passes.
  auto byName = pipelines.find(name);
  if (byName != pipelines.end()) {
    auto byVariant = byName->second.find(variant);
    if (byVariant != byName->second.end()) return byVariant->second.get();
  }

  // The description is the Lua module under mainThread/shaders/ with the pipeline's name.
  VXLuaModule* description = luaEnvironment->getModule("mainThread/shaders/" + name);
  // getModule ends the process for a module whose chunk gives no table, so fields can be read.
  std::string vertPath, fragPath;
  if (!readPath(name, description->getField("vertPath"), "vertPath", vertPath)) {
    VXLog("ERROR: no vertPath found in pipeline lua file:%s.", name);
    // Failures are not cached: every later call for this name reads the description and logs
    // again.
    return nullptr;
  }
  if (!readPath(name, description->getField("fragPath"), "fragPath", fragPath)) {
    VXLog("ERROR: no fragPath found in pipeline lua file:%s.", name);
    return nullptr;
  }
  PipelineOptions options = readPipelineOptions(name, description->getField("options"));

  // Shader paths are resolved under spv/ through the mod manager. With deferPipelineObjects the
  // context's pipeline builder is handed over, so the pipeline object may be made later; otherwise
  // nullptr is passed.
  auto pipeline = std::make_unique<GraphicsPipeline>(
      context, name, renderPassInfo, modManager->getResourcePath("spv/" + vertPath),
      modManager->getResourcePath("spv/" + fragPath), vertexBindings, vertexAttributes, bindings, options,
      deferPipelineObjects ? &context->pipelineBuilder : nullptr);
  GraphicsPipeline* result = pipeline.get();
  // The cache keeps ownership; callers hold only the raw pointer.
  pipelines[name][variant] = std::move(pipeline);
  return result;
}
