/*
 * Builds sampled Vulkan textures from image files, from caller-supplied RGBA pixels, from raw
 * texel files (2-D and 3-D) and from a cube map of raw per-face, per-level files. ImageTexture
 * splits its work: the constructor decodes the file, fills a staging buffer and creates the image,
 * view and sampler, and a later recordUpload records the copy and mip generation into the caller's
 * command buffer. The other textures upload at once through a one-time command buffer that is
 * waited for, then free their staging memory. ImageDecodeAhead decodes requested files on one
 * background thread, and a texture takes a matching result through the shared, mutex-guarded entry
 * list instead of decoding itself. Each constructor destroys whatever it made before rethrowing a
 * failure.
 */
#include "render/Textures.h"

#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/EngineThread.h"
#include "render/AtmosphereConfig.h"
#include "render/VulkanContext.h"

namespace {

// Device-local memory. With the budget flag, VMA refuses an allocation that would exceed the
// heap's budget instead of going over it, and createDeviceImage turns that refusal into a throw.
VmaAllocationCreateInfo deviceImageAllocInfo() {
  VmaAllocationCreateInfo info{};
  info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  return info;
}

// Creates the image or logs "ERROR:FAILED TO ALLOCATE VIDEO MEMORY: <call>" and throws the text
// without its prefix.
void createDeviceImage(VulkanContext* context, const VkImageCreateInfo& imageInfo, VkImage& image,
                       VmaAllocation& allocation, const char* call) {
  VmaAllocationCreateInfo finalImageBufferAllocInfo = deviceImageAllocInfo();
  // Any failure, a budget refusal included, is logged and thrown. The caller's cleanup then
  // destroys the image only if the handle is non-null.
  if (vmaCreateImage(context->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &image, &allocation,
                     nullptr) != VK_SUCCESS) {
    std::string message = std::string("FAILED TO ALLOCATE VIDEO MEMORY: ") + call;
    VXLog("ERROR:%s", message);
    throw DeviceMemoryError(message);
  }
}

// The call text quoted in the allocation error, shared by the image, pixel and raw texture
// constructors.
constexpr const char* kImageCall =
    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &textureImage, "
    "&imageAllocation, nullptr)";

// Unlike createDeviceImage, this throws without logging.
VkSampler createSampler(VulkanContext* context, const VkSamplerCreateInfo& info) {
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(context->device, &info, nullptr, &sampler) != VK_SUCCESS) {
    throw std::runtime_error("failed to create texture sampler!");
  }
  return sampler;
}

// A host-visible transfer source holding `size` bytes of `data`.
VMABuffer createStagingBuffer(VulkanContext* context, const void* data, size_t size) {
  VMABuffer staging;
  VmaAllocationCreateInfo info{};
  info.usage = VMA_MEMORY_USAGE_CPU_ONLY;
  context->createVMABuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, info, staging.buffer,
                           staging.allocation, &staging.allocInfo);
  // Callers test `buffer` before recording a copy from it.
  if (staging.buffer == VK_NULL_HANDLE) return staging;  // a zero size, logged by the factory
  void* mapped = nullptr;
  // The buffer is destroyed before throwing, because the caller never receives a handle it could
  // free.
  if (vmaMapMemory(context->vmaAllocator, staging.allocation, &mapped) != VK_SUCCESS) {
    vmaDestroyBuffer(context->vmaAllocator, staging.buffer, staging.allocation);
    VXLog("ERROR:failed to map a texture staging buffer");
    throw std::runtime_error("failed to map a texture staging buffer");
  }
  // `data` must hold at least `size` bytes.
  std::memcpy(mapped, data, size);
  vmaUnmapMemory(context->vmaAllocator, staging.allocation);
  return staging;
}

// Frees the buffer immediately, so use it only once no pending command reads the buffer. The reset
// makes a second call a no-op.
void destroyNow(VulkanContext* context, VMABuffer& buffer) {
  if (buffer.buffer) vmaDestroyBuffer(context->vmaAllocator, buffer.buffer, buffer.allocation);
  buffer = VMABuffer{};
}

// Destroys what exists of a texture's objects at once and nulls the handles.
void destroyTextureObjects(VulkanContext* context, VkSampler& sampler, VkImageView& view, VkImage& image,
                           VmaAllocation& allocation) {
  // The sampler and view go before the image the view refers to. Null handles are skipped, so a
  // partly built texture can be passed.
  if (sampler) vkDestroySampler(context->device, sampler, nullptr);
  if (view) vkDestroyImageView(context->device, view, nullptr);
  if (image) vmaDestroyImage(context->vmaAllocator, image, allocation);
  sampler = VK_NULL_HANDLE;
  view = VK_NULL_HANDLE;
  image = VK_NULL_HANDLE;
  allocation = VK_NULL_HANDLE;
}

// Copies `texels` into level 0, layer 0 of an image in UNDEFINED layout (2-D or 3-D) and leaves it
// SHADER_READ_ONLY_OPTIMAL: one one-time command buffer, submitted and waited for.
void uploadWhole(VulkanContext* context, VkImage image, VkFormat format, VkExtent3D extent,
                 const std::string& texels) {
  // An empty `texels` gives a null staging buffer. The copy is then skipped, but both layout
  // transitions are still recorded, so the image ends readable with undefined contents.
  VMABuffer staging = createStagingBuffer(context, texels.data(), texels.size());
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  context->transitionImageLayout(cmd, image, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = extent;
  if (staging.buffer) {
    vkCmdCopyBufferToImage(cmd, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  context->transitionImageLayout(cmd, image, format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
  context->endSingleTimeCommands(cmd);
  // Destroyed only after endSingleTimeCommands has waited, so the copy has finished reading it.
  destroyNow(context, staging);
}

// A barrier of one level and layer (colour), queue families ignored.
void levelBarrier(VkCommandBuffer cmd, VkImage image, uint32_t level, VkImageLayout oldLayout,
                  VkImageLayout newLayout, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                  VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // Base level `level`, one level, base layer 0, one layer.
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
  barrier.srcAccessMask = srcAccess;
  barrier.dstAccessMask = dstAccess;
  vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Opens a file by its UTF-8 path and decodes it with stb_image into `channels` channels, rows
// flipped as the calling thread's stb setting says.
using DecodedPixels = std::unique_ptr<stbi_uc, void (*)(void*)>;
// Returns null pixels when the file cannot be opened (width and height then untouched) or stb
// cannot decode it. The result has `channels` channels whatever the file holds.
DecodedPixels decodeImageFile(const std::string& path, int channels, int& width, int& height) {
  DecodedPixels pixels(nullptr, stbi_image_free);
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    int fileChannels = 0;
    pixels.reset(stbi_load_from_file(file, &width, &height, &fileChannels, channels));
    std::fclose(file);
  }
  return pixels;
}

// The file's pixels from the store when it holds them, else decoded here.
DecodedPixels decodeImage(ImageDecodeAhead* decodedAhead, const std::string& path, int channels, bool flip,
                          int& width, int& height) {
  ImageDecodeAhead::Image image;
  // May block until the background thread has decoded the matching entry.
  if (decodedAhead && decodedAhead->take(path, channels, flip, image)) {
    width = image.width;
    height = image.height;
    // Ownership passes to a pointer freed with stbi_image_free, the same as for pixels decoded
    // here.
    return DecodedPixels(image.pixels.release(), stbi_image_free);
  }
  return decodeImageFile(path, channels, width, height);
}

}  // namespace

// floor(log2(largest side)) + 1. Example: 1000x300 halves 1000 nine times down to 1, giving 10
// levels. A largest side of 1 or less gives 1.
uint32_t mipLevelCount(int32_t width, int32_t height, bool mipmaps) {
  if (!mipmaps) return 1;
  int32_t largest = std::max(width, height);
  uint32_t levels = 1;
  while (largest > 1) {
    largest >>= 1;
    ++levels;
  }
  return levels;
}

// One blit per level from 1 up, each side halving and clamped at 1. Example: 6x2 with 3 levels
// gives level 1 from 6x2 to 3x1, then level 2 from 3x1 to 1x1.
std::vector<MipBlit> mipBlits(int32_t width, int32_t height, uint32_t levelCount) {
  std::vector<MipBlit> blits;
  int32_t w = width, h = height;
  for (uint32_t level = 1; level < levelCount; ++level) {
    int32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
    blits.push_back({level, w, h, dw, dh});
    w = dw;
    h = dh;
  }
  return blits;
}

VkSamplerCreateInfo imageTextureSamplerInfo(const TextureOptions& options, uint32_t mipLevels) {
  // The render targets' sampler with the options' filters, address mode and mip range.
  VkSamplerCreateInfo info = clampedTargetSamplerInfo(static_cast<VkFilter>(options.minFilter),
                                                      static_cast<VkFilter>(options.magFilter));
  info.mipmapMode = static_cast<VkSamplerMipmapMode>(options.mipmapMode);
  if (options.repeat) {
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
  // With mipmaps off, a maxLod of 0 keeps sampling on level 0.
  info.maxLod = options.mipmaps ? static_cast<float>(mipLevels) : 0.0f;
  return info;
}

// ---------------------------------------------------------------------------------------------
// ImageTexture

ImageTexture::ImageTexture(VulkanContext* context_, const std::string& path_, const TextureOptions& options_,
                           const std::string& alphaPath_, ImageDecodeAhead* decodedAhead)
    : path(path_), alphaPath(alphaPath_), options(options_), context(context_) {
  // The flag is process-wide and read by both decodes below.
  const bool flip = !options.keepOrientation;
  // Set before the store is asked, and the same flip is passed to the lookup, so pixels decoded
  // ahead match what a decode here would give.
  stbi_set_flip_vertically_on_load(flip ? 1 : 0);
  int w = 0, h = 0;
  DecodedPixels pixels = decodeImage(decodedAhead, path, STBI_rgb_alpha, flip, w, h);
  // The constructor returns with `loaded` false and nothing allocated, so the destructor frees
  // nothing.
  if (!pixels) {
    VXLog("ERROR:Error loading image at path:%s", path);
    return;
  }
  // Refused before any Vulkan call: the device could not make the image.
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(context->physicalDevice, &properties);
  // Both sides are checked against the device's 2-D limit. An oversized image is logged and left
  // unloaded, like a decode failure.
  const uint32_t largestSide = properties.limits.maxImageDimension2D;
  if (uint32_t(w) > largestSide || uint32_t(h) > largestSide) {
    VXLog("ERROR:Image at path:%s is %dx%d, larger than the device's largest image side of %u", path, w, h,
          largestSide);
    return;
  }
  mipLevels = mipLevelCount(w, h, options.mipmaps);

  // Alpha problems are only logged: the texture still loads, keeping the colour file's own alpha.
  if (!alphaPath.empty()) {
    int aw = 0, ah = 0;
    DecodedPixels alpha = decodeImage(decodedAhead, alphaPath, STBI_grey, flip, aw, ah);
    if (!alpha) {
      VXLog("ERROR:Error loading alpha channel image at path:%s", alphaPath);
    } else if (aw != w || ah != h) {
      VXLog("ERROR:Failed to load seperate alpha channel, dimensions don't match: %s, %s", path, alphaPath);
    } else {
      const size_t count = size_t(w) * size_t(h);
      // Overwrites byte 3 of each RGBA pixel with the grey value. Pixel 10 takes grey byte 10 into
      // byte 43.
      for (size_t i = 0; i < count; ++i) pixels.get()[4 * i + 3] = alpha.get()[i];
    }
  }

  width = w;
  height = h;
  size = {double(w), double(h)};
  // The staging buffer lives until recordUpload copies from it. The decoded pixels are freed right
  // away.
  staging = createStagingBuffer(context, pixels.get(), size_t(w) * size_t(h) * 4);
  pixels.reset();

  try {
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // The mip blits read from this same image, so it must also be a transfer source.
    if (options.mipmaps) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImageCreateInfo imageInfo =
        targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, uint32_t(w), uint32_t(h), VK_SAMPLE_COUNT_1_BIT, usage);
    imageInfo.mipLevels = mipLevels;
    createDeviceImage(context, imageInfo, textureImage, imageAllocation, kImageCall);
    sampler = createSampler(context, imageTextureSamplerInfo(options, mipLevels));
    view = context->createImageView(textureImage, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                                    mipLevels, 1, VK_IMAGE_VIEW_TYPE_2D);
  } catch (...) {
    // Nothing was recorded: the staging buffer and what was made go at once.
    destroyNow(context, staging);
    destroyGpuObjects();
    throw;
  }
  loaded = true;
}

ImageTexture::~ImageTexture() {
  // Loaded but never uploaded: no command reads the staging buffer, yet it goes the usual way.
  if (staging.buffer) context->destroySingleBuffer(staging);
  // Without `loaded`, the constructor returned early and no image, view or sampler exists.
  if (loaded) destroyGpuObjects();
}

void ImageTexture::destroyGpuObjects() {
  destroyTextureObjects(context, sampler, view, textureImage, imageAllocation);
}

void ImageTexture::recordUpload(VkCommandBuffer cmd) {
  // Records at most once per texture and only for a loaded one. The caller owns `cmd` and must
  // submit it before the texture is sampled.
  if (!loaded || uploaded) return;
  if (options.mipmaps) {
    // Checked before anything is recorded, so a refusal leaves the texture as it was.
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(context->physicalDevice, VK_FORMAT_R8G8B8A8_UNORM, &properties);
    if (!(properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
      throw std::runtime_error("texture image format does not support linear blitting!");
    }
  }
  // Every level is moved to TRANSFER_DST, so that generateMipmaps can blit into each one.
  context->transitionImageLayout(cmd, textureImage, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, mipLevels, 1);
  context->copyBufferToImage(cmd, staging.buffer, textureImage, uint32_t(width), uint32_t(height));
  // Without mipmaps, the single level goes straight to shader reads. With mipmaps, generateMipmaps
  // moves each level itself.
  if (!options.mipmaps) {
    context->transitionImageLayout(cmd, textureImage, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, mipLevels, 1);
  }
  // The recorded copy runs long before the release wait has passed.
  context->destroySingleBuffer(staging);
  // Cleared so that the destructor does not release the buffer a second time.
  staging = VMABuffer{};
  if (options.mipmaps) generateMipmaps(cmd);
  uploaded = true;
}

// For each level: its source (the level before) goes from DST to SRC, the blit fills it, and the
// source goes to shader reads. Example with 3 levels: level 0 feeds 1, then level 1 feeds 2. Level
// 2 is never a source and is moved after the loop.
void ImageTexture::generateMipmaps(VkCommandBuffer cmd) {
  for (const MipBlit& b : mipBlits(width, height, mipLevels)) {
    levelBarrier(cmd, textureImage, b.level - 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit blit{};
    blit.srcOffsets[1] = {b.srcWidth, b.srcHeight, 1};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, b.level - 1, 0, 1};
    blit.dstOffsets[1] = {b.dstWidth, b.dstHeight, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, b.level, 0, 1};
    vkCmdBlitImage(cmd, textureImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, textureImage,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    levelBarrier(cmd, textureImage, b.level - 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  }
  // The last level was only ever a blit target, so it is still in DST. When mipLevels is 1, the
  // loop is empty and this moves level 0.
  levelBarrier(cmd, textureImage, mipLevels - 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

// ---------------------------------------------------------------------------------------------
// ImageDecodeAhead

ImageDecodeAhead::ImageDecodeAhead(std::vector<Request> requests) {
  // All entries exist before the thread starts, and the list is never resized afterwards, so the
  // worker can index it.
  entries.reserve(requests.size());
  for (Request& request : requests) entries.push_back(Entry{std::move(request), {}, false, false});
  // With no requests there is no thread, and take finds nothing to match.
  if (entries.empty()) return;
  try {
    thread = platform::startEngineThread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: every request is left to its texture, which decodes the file itself.
    for (Entry& entry : entries) entry.decoded = true;
  }
}

// The worker checks `stopping` between images, so the join waits for at most the image being
// decoded.
ImageDecodeAhead::~ImageDecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  // Not joinable when no thread was started.
  if (thread.joinable()) thread.join();
  // The images nobody took go with the entries.
}

// Works through the entries in order. The request is copied under the lock, and the decode runs
// without it, so take and decodedWaiting are not held up by a decode.
void ImageDecodeAhead::run() {
  for (size_t i = 0;; ++i) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping || i >= entries.size()) break;
      request = entries[i].request;
    }
    // This thread's own flip setting: the main thread's process-wide one stays as it is.
    stbi_set_flip_vertically_on_load_thread(request.flip ? 1 : 0);
    Image image;
    image.pixels = decodeImageFile(request.path, request.channels, image.width, image.height);
    {
      std::lock_guard<std::mutex> lock(mutex);
      entries[i].image = std::move(image);
      entries[i].decoded = true;
    }
    // Wakes every waiter, since several takes may wait on different entries.
    decodedSignal.notify_all();
  }
  // Stopped early or done: no waiter may go on waiting for an entry that will never be decoded.
  std::lock_guard<std::mutex> lock(mutex);
  // Entries never reached keep null pixels, so their take returns false and the caller decodes the
  // file itself.
  for (Entry& entry : entries) entry.decoded = true;
  decodedSignal.notify_all();
}

// Matches the first untaken entry with the same path, channel count and flip, then blocks until
// that entry is decoded.
bool ImageDecodeAhead::take(const std::string& path, int channels, bool flip, Image& out) {
  std::unique_lock<std::mutex> lock(mutex);
  for (Entry& entry : entries) {
    if (entry.taken || entry.request.path != path || entry.request.channels != channels ||
        entry.request.flip != flip) {
      continue;
    }
    decodedSignal.wait(lock, [&] { return entry.decoded; });
    // Marked taken even when decoding failed, so a repeated request moves on to a later matching
    // entry, or to none.
    entry.taken = true;
    // A file that gave nothing is decoded again by the caller, which reports it as it always does.
    if (!entry.image.pixels) return false;
    out = std::move(entry.image);
    return true;
  }
  // No matching entry: the caller decodes the file itself.
  return false;
}

// Counts the entries that are decoded, untaken and hold pixels.
size_t ImageDecodeAhead::decodedWaiting() const {
  std::lock_guard<std::mutex> lock(mutex);
  size_t count = 0;
  for (const Entry& entry : entries) count += entry.decoded && !entry.taken && entry.image.pixels ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// PixelTexture

PixelTexture::PixelTexture(VulkanContext* context_, glm::ivec2 size_, const std::vector<uint8_t>& pixels)
    : width(size_.x), height(size_.y), size(double(size_.x), double(size_.y)), context(context_) {
  // `pixels` must hold at least width x height x 4 bytes. Any bytes beyond that are not uploaded.
  const size_t bytes = size_t(width) * size_t(height) * 4;
  if (pixels.size() < bytes) {
    VXLog("ERROR:PixelTexture of %dx%d given %zu bytes of pixels", width, height, pixels.size());
    throw std::runtime_error("PixelTexture given too few pixels");
  }
  try {
    // One level and no mipmaps: the image is filled and made readable by uploadWhole before the
    // view is created.
    VkImageCreateInfo imageInfo = targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, uint32_t(width), uint32_t(height),
                                                  VK_SAMPLE_COUNT_1_BIT,
                                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    createDeviceImage(context, imageInfo, textureImage, imageAllocation, kImageCall);
    uploadWhole(context, textureImage, VK_FORMAT_R8G8B8A8_UNORM, {uint32_t(width), uint32_t(height), 1},
                std::string(reinterpret_cast<const char*>(pixels.data()), bytes));
    view = context->createImageView(textureImage, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                    VK_IMAGE_VIEW_TYPE_2D);
    // The default options with nearest filtering and repeat addressing.
    TextureOptions nearest;
    nearest.repeat = true;
    nearest.magFilter = nearest.minFilter = VK_FILTER_NEAREST;
    sampler = createSampler(context, imageTextureSamplerInfo(nearest, 1));
  } catch (...) {
    // Handles still null are skipped. The destructor runs the same teardown unconditionally, which
    // a second pass leaves harmless because the handles are nulled.
    destroyTextureObjects(context, sampler, view, textureImage, imageAllocation);
    throw;
  }
  loaded = true;
}

PixelTexture::~PixelTexture() { destroyTextureObjects(context, sampler, view, textureImage, imageAllocation); }

// ---------------------------------------------------------------------------------------------
// Raw textures

std::string readRawTexels(const std::string& path, size_t expectedBytes) {
  std::string bytes = getFileContents(path);
  // A wrong size, a missing file included when it reads as empty, gives zeros of the expected
  // length, so the upload still matches the image's extent.
  if (bytes.size() != expectedBytes) {
    VXLog("ERROR:Raw texture file %s holds %zu bytes, expected %zu: its texels are uploaded as zeros", path,
          bytes.size(), expectedBytes);
    return std::string(expectedBytes, '\0');
  }
  return bytes;
}

namespace {

// The image, view and sampler of a raw table of width x height (x depth when depth > 0) texels,
// filled from the file at `path`. What was made is destroyed again when a step throws.
void buildRawTexture(VulkanContext* context, const std::string& path, VkFormat format, int32_t width, int32_t height,
                     int32_t depth, VkImage& image, VmaAllocation& allocation, VkImageView& view, VkSampler& sampler) {
  // A depth of 0 or less makes a 2-D image with one slice.
  const bool volume = depth > 0;
  const uint32_t slices = volume ? uint32_t(depth) : 1u;
  try {
    VkImageCreateInfo imageInfo = targetImageInfo(format, uint32_t(width), uint32_t(height), VK_SAMPLE_COUNT_1_BIT,
                                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    if (volume) {
      imageInfo.imageType = VK_IMAGE_TYPE_3D;
      imageInfo.extent.depth = slices;
    }
    createDeviceImage(context, imageInfo, image, allocation, kImageCall);
    uploadWhole(context, image, format, {uint32_t(width), uint32_t(height), slices},
                readRawTexels(path, size_t(width) * size_t(height) * slices * 8));
    view = context->createImageView(image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                    volume ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D);
    sampler = createSampler(context, clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR));
  } catch (...) {
    destroyTextureObjects(context, sampler, view, image, allocation);
    throw;
  }
}

}  // namespace

RawTexture::RawTexture(VulkanContext* context_, const std::string& path_, glm::ivec2 size_)
    : path(path_), width(size_.x), height(size_.y), context(context_) {
  // A depth of 0 selects the 2-D path.
  buildRawTexture(context, path, format, width, height, 0, textureImage, imageAllocation, view, sampler);
}

RawTexture::~RawTexture() { destroyTextureObjects(context, sampler, view, textureImage, imageAllocation); }

RawTexture3D::RawTexture3D(VulkanContext* context_, const std::string& path_, glm::ivec2 size_, int32_t depth_)
    : path(path_), width(size_.x), height(size_.y), depth(depth_), context(context_) {
  buildRawTexture(context, path, format, width, height, depth, textureImage, imageAllocation, view, sampler);
}

RawTexture3D::~RawTexture3D() { destroyTextureObjects(context, sampler, view, textureImage, imageAllocation); }

// ---------------------------------------------------------------------------------------------
// ObjectPBRCubeMap

ObjectPBRCubeMap::ObjectPBRCubeMap(VulkanContext* context_) : context(context_) {
  constexpr VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
  constexpr uint32_t levels = kObjectCubeMapLevels;
  // Every face and level is copied in one command buffer, so each copy needs its own staging
  // buffer, kept alive until the wait in endSingleTimeCommands.
  std::vector<VMABuffer> stagingBuffers;
  try {
    VkImageCreateInfo imageInfo = targetImageInfo(format, kObjectCubeMapSize, kObjectCubeMapSize, VK_SAMPLE_COUNT_1_BIT,
                                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    imageInfo.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    imageInfo.mipLevels = levels;
    imageInfo.arrayLayers = 6;
    createDeviceImage(context, imageInfo, textureImage, imageAllocation,
                      "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &textureImage, "
                      "&textureImageAllocation, nullptr)");

    VkCommandBuffer cmd = context->beginSingleTimeCommands();
    context->transitionImageLayout(cmd, textureImage, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, levels, 6);
    for (int face = 0; face < 6; ++face) {
      for (uint32_t level = 0; level < levels; ++level) {
        // Each level halves the side. A side of 128 gives 16 at level 3, read as 16 x 16 x 8 =
        // 2048 bytes.
        const uint32_t side = uint32_t(kObjectCubeMapSize) >> level;
        std::string texels = readRawTexels(getResourcePath(fmt::sprintf(kObjectCubeMapPathFormat, face, level)),
                                           size_t(side) * side * 8);
        stagingBuffers.push_back(createStagingBuffer(context, texels.data(), texels.size()));
        VkBufferImageCopy region{};
        // The array layer is the face index, from 0 to 5.
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, uint32_t(face), 1};
        region.imageExtent = {side, side, 1};
        vkCmdCopyBufferToImage(cmd, stagingBuffers.back().buffer, textureImage,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      }
    }
    context->transitionImageLayout(cmd, textureImage, format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, levels, 6);
    context->endSingleTimeCommands(cmd);
    // The wait has passed, so the staging buffers can go at once.
    for (VMABuffer& staging : stagingBuffers) destroyNow(context, staging);

    view = context->createImageView(textureImage, format, VK_IMAGE_ASPECT_COLOR_BIT, levels, 6,
                                    VK_IMAGE_VIEW_TYPE_CUBE);
    VkSamplerCreateInfo info = clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR);
    // Lets sampling reach every level of the cube.
    info.maxLod = float(levels);
    sampler = createSampler(context, info);
  } catch (...) {
    // The staging buffers are freed first, then the image objects. Null handles are skipped in
    // both.
    for (VMABuffer& staging : stagingBuffers) destroyNow(context, staging);
    destroyTextureObjects(context, sampler, view, textureImage, imageAllocation);
    throw;
  }
}

ObjectPBRCubeMap::~ObjectPBRCubeMap() {
  destroyTextureObjects(context, sampler, view, textureImage, imageAllocation);
}
