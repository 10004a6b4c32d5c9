#pragma once
// Sampled textures of the main thread:
// - ImageTexture: an image file (PNG and whatever else stb_image decodes) as an RGBA8 texture,
//   with an optional separate greyscale image as its alpha and an optional mip chain. Decoded and
//   allocated at construction; the copy into the image is recorded later into a frame command
//   buffer (recordUpload), so that many new textures cost the GPU no extra submission.
// - PixelTexture: RGBA8 pixels from memory, uploaded at once.
// - RawTexture and RawTexture3D: R16G16B16A16_SFLOAT texels read verbatim from a header-less
//   file (the BRDF and atmosphere tables), uploaded at once.
// - ObjectPBRCubeMap: the object reflection cube map, 6 faces of 7 levels from the 42 raw files
//   "img/objectPBR/pbr_<face>_<level>.RAW".
// Everything here is made, used and destroyed on the main thread. Each texture owns its Vulkan
// objects and destroys them at once in its destructor: its owner destroys it only when no frame
// can still sample it (the resource cache after the device has gone idle).

#include <vulkan/vulkan.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glm/vec2.hpp>

#include "render/GpuResources.h"

class VulkanContext;

struct TextureOptions {
  bool repeat = false;           // REPEAT in U, V and W, else CLAMP_TO_EDGE
  bool keepOrientation = false;  // keep the file's row order; false flips the image on load
  bool mipmaps = false;          // a full mip chain
  int32_t magFilter = VK_FILTER_LINEAR;
  int32_t minFilter = VK_FILTER_LINEAR;
  int32_t mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
};

// floor(log2(max(width, height))) + 1 with mipmaps, else 1.
uint32_t mipLevelCount(int32_t width, int32_t height, bool mipmaps);

// One blit of a mip chain: level `level - 1` of (srcWidth, srcHeight) into `level`.
struct MipBlit {
  uint32_t level;
  int32_t srcWidth, srcHeight;
  int32_t dstWidth, dstHeight;
};
// The blits that build levels 1 to levelCount - 1 from level 0 of width x height.
std::vector<MipBlit> mipBlits(int32_t width, int32_t height, uint32_t levelCount);

// The sampler of an ImageTexture with these options and mip levels.
VkSamplerCreateInfo imageTextureSamplerInfo(const TextureOptions& options, uint32_t mipLevels);

// Image files decoded on a thread of its own ahead of the textures that will be made from them:
// a world names, while its load still waits, the files its renderers will read, and an
// ImageTexture given this store takes its pixels from here instead of decoding them on the main
// thread. Each request names the file, the channels to decode into (4 for a texture's colour, 1
// for its separate alpha) and whether rows are flipped (TextureOptions::keepOrientation false).
// Made, asked and destroyed on the main thread; only the decoding thread runs beside it, and the
// requests' results are guarded by the store's mutex. take() waits for a file still being
// decoded. Destroying the store stops the thread after the file it is on and frees every image
// that was not taken.
class ImageDecodeAhead {
 public:
  struct Request {
    std::string path;
    int channels = 4;
    bool flip = true;
  };
  // Decoded pixels (null when the file was missing or could not be decoded), row 0 first.
  struct Image {
    std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, nullptr};
    int width = 0;
    int height = 0;
  };

  explicit ImageDecodeAhead(std::vector<Request> requests);
  ~ImageDecodeAhead();
  ImageDecodeAhead(const ImageDecodeAhead&) = delete;
  ImageDecodeAhead& operator=(const ImageDecodeAhead&) = delete;

  // The image of a request with this path, channels and flip, waiting for its decode when it is
  // still to come; the store gives it up. False when no such request is waiting (never made, or
  // already taken) or its file gave no image: the caller decodes the file itself.
  bool take(const std::string& path, int channels, bool flip, Image& out);
  // Requests decoded and not yet taken.
  size_t decodedWaiting() const;

 private:
  struct Entry {
    Request request;
    Image image;
    bool decoded = false;
    bool taken = false;
  };
  void run();

  mutable std::mutex mutex;
  std::condition_variable decodedSignal;
  std::vector<Entry> entries;  // fixed once made: the thread fills them in order
  bool stopping = false;
  std::thread thread;
};

class ImageTexture {
 public:
  // Decodes `path` (and `alphaPath` when not empty), allocates the image and stages the pixels.
  // A missing or undecodable file logs "ERROR:Error loading image at path:<path>", an image with
  // a side above the device's maxImageDimension2D an "ERROR:" line with its path and size; either
  // leaves the texture not loaded, without GPU objects. Throws std::runtime_error only when the GPU
  // refuses the image or the sampler (after the log line). With `decodedAhead`, a file it was asked
  // for is taken from it decoded (the same pixels and the same errors).
  ImageTexture(VulkanContext* context, const std::string& path, const TextureOptions& options,
               const std::string& alphaPath, ImageDecodeAhead* decodedAhead = nullptr);
  // Destroys the sampler, view and image at once; staging that was never recorded goes to the
  // deferred release.
  ~ImageTexture();
  ImageTexture(const ImageTexture&) = delete;
  ImageTexture& operator=(const ImageTexture&) = delete;

  // Records the upload (and the mip chain) into `commandBuffer` once: nothing when not loaded or
  // already uploaded. The texture may be sampled once these commands have run. Throws
  // std::runtime_error ("texture image format does not support linear blitting!") when mipmaps
  // are asked of a GPU that cannot blit R8G8B8A8_UNORM with a linear filter.
  void recordUpload(VkCommandBuffer commandBuffer);

  std::string path;
  std::string alphaPath;
  TextureOptions options;
  bool uploaded = false;
  bool loaded = false;
  int32_t width = 0;
  int32_t height = 0;
  glm::dvec2 size{0.0, 0.0};
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VulkanContext* context;
  uint32_t mipLevels = 1;
  VkImage textureImage = VK_NULL_HANDLE;
  VmaAllocation imageAllocation = VK_NULL_HANDLE;
  // The decoded pixels until the upload is recorded (then handed to the deferred release).
  VMABuffer staging;

 private:
  void generateMipmaps(VkCommandBuffer commandBuffer);
  void destroyGpuObjects();
};

class PixelTexture {
 public:
  // `pixels`: width x height x 4 bytes of RGBA8, row 0 first. Throws std::runtime_error when the
  // GPU refuses the image or the sampler, or when `pixels` is shorter than the size asks.
  PixelTexture(VulkanContext* context, glm::ivec2 size, const std::vector<uint8_t>& pixels);
  ~PixelTexture();
  PixelTexture(const PixelTexture&) = delete;
  PixelTexture& operator=(const PixelTexture&) = delete;

  bool loaded = false;
  int32_t width = 0;
  int32_t height = 0;
  glm::dvec2 size{0.0, 0.0};
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VulkanContext* context;
  uint32_t mipLevels = 1;
  VkImage textureImage = VK_NULL_HANDLE;
  VmaAllocation imageAllocation = VK_NULL_HANDLE;
};

// The texels of a raw table file that must hold exactly `expectedBytes`: the file's bytes, or,
// when the file is missing or has another length, as many zero bytes after the line
// "ERROR:Raw texture file <path> holds <n> bytes, expected <m>: its texels are uploaded as zeros".
std::string readRawTexels(const std::string& path, size_t expectedBytes);

class RawTexture {
 public:
  // `path` is resolved already. A file of the wrong length uploads zeros (readRawTexels).
  RawTexture(VulkanContext* context, const std::string& path, glm::ivec2 size);
  ~RawTexture();
  RawTexture(const RawTexture&) = delete;
  RawTexture& operator=(const RawTexture&) = delete;

  std::string path;
  int32_t width = 0;
  int32_t height = 0;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VulkanContext* context;
  VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
  VkImage textureImage = VK_NULL_HANDLE;
  VmaAllocation imageAllocation = VK_NULL_HANDLE;
};

class RawTexture3D {
 public:
  RawTexture3D(VulkanContext* context, const std::string& path, glm::ivec2 size, int32_t depth);
  ~RawTexture3D();
  RawTexture3D(const RawTexture3D&) = delete;
  RawTexture3D& operator=(const RawTexture3D&) = delete;

  std::string path;
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VulkanContext* context;
  VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
  VkImage textureImage = VK_NULL_HANDLE;
  VmaAllocation imageAllocation = VK_NULL_HANDLE;
};

class ObjectPBRCubeMap {
 public:
  // Reads the 42 files from the resource folder, faces outermost (pbr_0_0 ... pbr_0_6, pbr_1_0 ...).
  explicit ObjectPBRCubeMap(VulkanContext* context);
  ~ObjectPBRCubeMap();
  ObjectPBRCubeMap(const ObjectPBRCubeMap&) = delete;
  ObjectPBRCubeMap& operator=(const ObjectPBRCubeMap&) = delete;

  VkImageView view = VK_NULL_HANDLE;  // a CUBE view of all levels
  VkSampler sampler = VK_NULL_HANDLE;
  VkImage textureImage = VK_NULL_HANDLE;
  VulkanContext* context;
  VmaAllocation imageAllocation = VK_NULL_HANDLE;
};
