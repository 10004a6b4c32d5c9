// Textures of the resource cache, found by path and options.
#include <charconv>

#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"

namespace {

void appendField(std::string& key, int32_t value) {
  char digits[16];
  key += '_';
  key.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

}  // namespace

std::string textureKey(const std::string& path, const TextureOptions& options, const std::string& alphaPath) {
  // Built by hand rather than through a format: scripts may ask for textures every frame.
  std::string key;
  key.reserve(path.size() + alphaPath.size() + 24);
  key += path;
  appendField(key, options.repeat ? 1 : 0);
  appendField(key, options.keepOrientation ? 1 : 0);
  appendField(key, options.mipmaps ? 1 : 0);
  appendField(key, options.minFilter);
  appendField(key, options.magFilter);
  appendField(key, options.mipmapMode);
  key += '_';
  key += alphaPath;
  return key;
}

ImageTexture* VXCache::getTextureForAbsolutePaths(const std::string& path, const TextureOptions& options,
                                                  const std::string& alphaPath) {
  std::string key = textureKey(path, options, alphaPath);
  auto found = textures.find(key);
  if (found != textures.end()) return found->second.get();
  auto texture = std::make_unique<ImageTexture>(context, path, options, alphaPath);
  ImageTexture* result = texture.get();
  textures.emplace(std::move(key), std::move(texture));
  pendingTextureUploads.insert(result);
  recordPendingTextureUploads();
  return result;
}

ImageTexture* VXCache::getTextureAbsolute(const std::string& path, bool repeat, bool keepOrientation, bool mipmaps) {
  TextureOptions options;
  options.repeat = repeat;
  options.keepOrientation = keepOrientation;
  options.mipmaps = mipmaps;
  options.magFilter = VK_FILTER_LINEAR;
  options.minFilter = VK_FILTER_LINEAR;
  options.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  return getTextureForAbsolutePaths(path, options, std::string());
}

ImageTexture* VXCache::getTexture(const std::string& relativePath, bool repeat, bool keepOrientation, bool mipmaps) {
  return getTextureAbsolute(modManager->getResourcePath(relativePath), repeat, keepOrientation, mipmaps);
}

ImageTexture* VXCache::getTextureWithOptions(const std::string& relativePath, const TextureOptions& options,
                                             const std::string& alphaRelativePath) {
  const std::string alphaPath = alphaRelativePath.empty() ? std::string() : modManager->getResourcePath(alphaRelativePath);
  return getTextureForAbsolutePaths(modManager->getResourcePath(relativePath), options, alphaPath);
}

void VXCache::recordPendingTextureUploads() {
  if (currentCommandBuffer == VK_NULL_HANDLE || pendingTextureUploads.empty()) return;
  for (ImageTexture* texture : pendingTextureUploads) texture->recordUpload(currentCommandBuffer);
  pendingTextureUploads.clear();
}
