// Textures of the resource cache, found by path and options.
#include <charconv>

#include "render/FrameCommandBuffers.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"

namespace {

// "_<value>" at `at`; returns the end.
char* putField(char* at, char* end, int32_t value) {
  *at++ = '_';
  return std::to_chars(at, end, value).ptr;
}

}  // namespace

void appendTextureKey(std::string& key, const std::string& path, const TextureOptions& options,
                      const std::string& alphaPath) {
  // Built by hand rather than through a format: scripts may ask for textures every frame.
  char fields[6 * 12 + 1];
  char* const end = fields + sizeof(fields);
  char* at = putField(fields, end, options.repeat ? 1 : 0);
  at = putField(at, end, options.keepOrientation ? 1 : 0);
  at = putField(at, end, options.mipmaps ? 1 : 0);
  at = putField(at, end, options.minFilter);
  at = putField(at, end, options.magFilter);
  at = putField(at, end, options.mipmapMode);
  *at++ = '_';
  key.reserve(key.size() + path.size() + size_t(at - fields) + alphaPath.size());
  key.append(path).append(fields, at).append(alphaPath);
}

std::string textureKey(const std::string& path, const TextureOptions& options, const std::string& alphaPath) {
  std::string key;
  appendTextureKey(key, path, options, alphaPath);
  return key;
}

ImageTexture* VXCache::getTextureForAbsolutePaths(const std::string& path, const TextureOptions& options,
                                                  const std::string& alphaPath) {
  // The key is built in storage kept from call to call.
  textureKeyScratch.clear();
  appendTextureKey(textureKeyScratch, path, options, alphaPath);
  auto found = textures.find(textureKeyScratch);
  if (found != textures.end()) return found->second.get();
  auto texture = std::make_unique<ImageTexture>(context, path, options, alphaPath, decodedImages);
  ImageTexture* result = texture.get();
  textures.emplace(textureKeyScratch, std::move(texture));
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
  // Scripts may ask every frame. The overrides never change for this cache, so a relative path
  // with its flags always resolves to the same texture: it is resolved once.
  relativeKeyScratch.assign(relativePath);
  const char flags[4] = {'\0', char('0' + repeat), char('0' + keepOrientation), char('0' + mipmaps)};
  relativeKeyScratch.append(flags, sizeof(flags));
  auto found = texturesByRelativeKey.find(relativeKeyScratch);
  if (found != texturesByRelativeKey.end()) return found->second;
  ImageTexture* texture =
      getTextureAbsolute(modManager->getResourcePath(relativePath), repeat, keepOrientation, mipmaps);
  texturesByRelativeKey.emplace(relativeKeyScratch, texture);
  return texture;
}

ImageTexture* VXCache::getTextureWithOptions(const std::string& relativePath, const TextureOptions& options,
                                             const std::string& alphaRelativePath) {
  const std::string alphaPath = alphaRelativePath.empty() ? std::string() : modManager->getResourcePath(alphaRelativePath);
  return getTextureForAbsolutePaths(modManager->getResourcePath(relativePath), options, alphaPath);
}

void VXCache::recordPendingTextureUploads() {
  if (currentCommandBuffer == VK_NULL_HANDLE || pendingTextureUploads.empty()) return;
  const FrameCommandBuffers* frame = context->frameCommandBuffers.get();
  if (frame && frame->renderPassOpen()) {
    // No copy may be recorded inside a render pass: the uploads run at once through commands of
    // their own, which finish before the frame is submitted, so the pass can draw with them.
    VkCommandBuffer commands = context->beginSingleTimeCommands();
    for (ImageTexture* texture : pendingTextureUploads) texture->recordUpload(commands);
    context->endSingleTimeCommands(commands);
  } else {
    for (ImageTexture* texture : pendingTextureUploads) texture->recordUpload(currentCommandBuffer);
  }
  pendingTextureUploads.clear();
}
