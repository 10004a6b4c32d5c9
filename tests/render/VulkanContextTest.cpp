// The Vulkan context on lavapipe under Xvfb: construction, frames, swapchain rebuilds, buffers,
// image operations and deferred releases, with the validation layer watching.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/RenderTarget.h"
#include "render/RenderTestSupport.h"

namespace {

using render_test::mainLogContains;
using render_test::mainLogCount;
using render_test::presentClearFrame;
using render_test::sharedWindowContext;

class VulkanContextTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    wc = &sharedWindowContext();
    ctx = wc->context;
  }
  render_test::WindowContext* wc = nullptr;
  VulkanContext* ctx = nullptr;
};

TEST(ValidationLayer, CountsErrors) {
  int before = render_test::validationErrorCount();
  {
    render_test::HeadlessDevice gpu;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 0;  // invalid on purpose
    info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(gpu.device, &info, nullptr, &buffer) == VK_SUCCESS && buffer)
      vkDestroyBuffer(gpu.device, buffer, nullptr);
  }
  EXPECT_GT(render_test::validationErrorCount(), before);
}

TEST_F(VulkanContextTest, ChoosesLavapipeAndBuildsEverything) {
  EXPECT_TRUE(mainLogContains(":Found available device: llvmpipe"));
  EXPECT_TRUE(mainLogContains(":Chose graphics device: llvmpipe"));
  EXPECT_NE(ctx->deviceName.find("llvmpipe"), std::string::npos);
  EXPECT_TRUE(ctx->properties2Available);
  EXPECT_FALSE(ctx->memoryBudgetAvailable);
  EXPECT_TRUE(ctx->swapchainValid);
  EXPECT_TRUE(pelmora_test::shownMessageBoxes().empty());
  EXPECT_GE(ctx->swapchainImageCount(), 2);
  EXPECT_EQ(ctx->frameCommandBuffers->commandBuffers.size(), size_t(ctx->swapchainImageCount()));
  EXPECT_EQ(ctx->outputRenderPassInfo.renderPass, ctx->outputRenderPass);
  EXPECT_EQ(ctx->outputRenderPassInfo.width, int32_t(ctx->swapChainExtent.width));
  EXPECT_NE(ctx->outputQuadBuffer.buffer, VK_NULL_HANDLE);
  ASSERT_NE(ctx->mainRenderTarget, nullptr);
  EXPECT_EQ(ctx->mainRenderPassInfo.samples, 4);
  EXPECT_EQ(ctx->mainRenderPassInfo.width, 64);
  EXPECT_EQ(ctx->mainRenderPassInfo.height, 48);
  EXPECT_EQ(ctx->mainRenderTarget->format, VK_FORMAT_R32G32B32A32_SFLOAT);
  // The memory thread has opened its log in the save folder.
  std::string text;
  // The file can exist before the thread has written its first line.
  for (int i = 0; i < 100; ++i) {
    if (pelmora_test::readWholeFile(getSavePath("memoryThread.log"), text) &&
        text.find("memoryThread.log") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find("memoryThread.log"), std::string::npos);

  ctx->logChosenGPU();
  EXPECT_TRUE(mainLogContains(":Using GPU: llvmpipe"));
}

TEST_F(VulkanContextTest, FramesAlternateSlotsAndRefreshTheBudget) {
  uint32_t first = ctx->currentFrame;
  std::vector<uint32_t> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(ctx->currentFrame);
    presentClearFrame(*ctx);
    EXPECT_LT(ctx->frameCommandBuffers->currentImageIndex, uint32_t(ctx->swapchainImageCount()));
  }
  EXPECT_EQ(frames, (std::vector<uint32_t>{first, 1 - first, first, 1 - first}));
  EXPECT_GT(ctx->heapBudget.budget, 0u);
  EXPECT_GT(ctx->heapBudget.blockBytes, 0u);
  EXPECT_GE(ctx->heapBudget.blockBytes, ctx->heapBudget.allocationBytes);
  EXPECT_EQ(ctx->heapBudget.usage, ctx->heapBudget.blockBytes);
}

TEST_F(VulkanContextTest, ResizeRebuildsTheSwapchainAtTheNextFrame) {
  presentClearFrame(*ctx);
  int hookCalls = wc->application.recreated;
  int rebuilds = mainLogCount(":recreateSwapChain");
  int imageCount = ctx->swapchainImageCount();
  SDL_SetWindowSize(wc->window, 120, 90);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  ASSERT_TRUE(ctx->beginFrame());
  EXPECT_EQ(mainLogCount(":recreateSwapChain"), rebuilds + 1);
  EXPECT_EQ(wc->application.recreated, hookCalls + 1);
  EXPECT_FALSE(ctx->recreateRequested);
  EXPECT_EQ(ctx->swapChainExtent.width, 120u);
  EXPECT_EQ(ctx->swapChainExtent.height, 90u);
  EXPECT_EQ(ctx->outputRenderPassInfo.width, 120);
  EXPECT_EQ(ctx->swapchainImageCount(), imageCount) << "the image count is kept";
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  ctx->submitFrame();
  ctx->presentFrame();
  presentClearFrame(*ctx);
  EXPECT_TRUE(mainLogContains(":drawable size:(120,90)"));

  // setVsync requests a rebuild too.
  ctx->setVsync(false);
  presentClearFrame(*ctx);
  EXPECT_EQ(wc->application.recreated, hookCalls + 2);
  ctx->setVsync(true);
  presentClearFrame(*ctx);
}

TEST_F(VulkanContextTest, TooSmallWindowSkipsFramesUntilItGrows) {
  presentClearFrame(*ctx);
  int hookCalls = wc->application.recreated;
  SDL_SetWindowSize(wc->window, 30, 30);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  int errors = mainLogCount(":ERROR:Zero size window");
  uint32_t frame = ctx->currentFrame;
  EXPECT_FALSE(ctx->beginFrame());
  EXPECT_EQ(mainLogCount(":ERROR:Zero size window"), errors + 1);
  EXPECT_EQ(ctx->currentFrame, frame);
  EXPECT_EQ(wc->application.recreated, hookCalls);

  SDL_SetWindowSize(wc->window, 96, 80);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  presentClearFrame(*ctx);
  EXPECT_EQ(wc->application.recreated, hookCalls + 1);
  EXPECT_EQ(ctx->swapChainExtent.width, 96u);
}

// Resizes the X window behind SDL's back: SDL, and so the drawable size the rebuild checks first,
// keeps the old size while the surface has the new one.
void resizeXWindow(SDL_Window* window, int width, int height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info)) << SDL_GetError();
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  XResizeWindow(info.info.x11.display, info.info.x11.window, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  XSync(info.info.x11.display, False);
}

// A rebuild that fails after the old swapchain is gone leaves the frame without one; the next
// frame rebuilds it once, and the application hears of it once.
TEST_F(VulkanContextTest, AFailedRebuildIsFollowedByOneRebuildOnly) {
  presentClearFrame(*ctx);
  int width = 0, height = 0;
  SDL_GetWindowSize(wc->window, &width, &height);
  const int hookCalls = wc->application.recreated;
  const int rebuilds = mainLogCount(":recreateSwapChain");

  resizeXWindow(wc->window, 30, 30);
  ctx->requestSwapchainRecreate();
  EXPECT_FALSE(ctx->beginFrame());
  EXPECT_FALSE(ctx->swapchainValid);
  EXPECT_TRUE(mainLogContains(":ERROR:window size too small, not supported: (30,30)"));
  EXPECT_EQ(wc->application.recreated, hookCalls);

  resizeXWindow(wc->window, width, height);
  ASSERT_TRUE(ctx->beginFrame());
  EXPECT_EQ(mainLogCount(":recreateSwapChain"), rebuilds + 2) << "the failed one and one more";
  EXPECT_EQ(wc->application.recreated, hookCalls + 1);
  EXPECT_FALSE(ctx->recreateRequested);
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  ctx->submitFrame();
  ctx->presentFrame();
  SDL_PumpEvents();
  presentClearFrame(*ctx);
  EXPECT_EQ(wc->application.recreated, hookCalls + 1);
}

TEST_F(VulkanContextTest, BufferFactories) {
  size_t pending = ctx->bufferReleaseList.size();
  VMABuffer none;
  VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
  int zeroLines = mainLogCount(":ERROR: don't allocate zero sized buffers");
  EXPECT_NO_THROW(ctx->createDeviceLocalBuffer(cmd, none, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 0,
                                               nullptr, "nothing"));
  EXPECT_EQ(none.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(mainLogCount(":ERROR: don't allocate zero sized buffers"), zeroLines + 1);
  EXPECT_EQ(ctx->bufferReleaseList.size(), pending);

  float data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  VMABuffer quad;
  ctx->createDeviceLocalBuffer(cmd, quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(data), data, "quad");
  ctx->endSingleTimeCommands(cmd);
  EXPECT_NE(quad.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(ctx->bufferReleaseList.size(), pending + 1) << "the staging buffer waits for release";
  // The device copy holds the data (lavapipe memory is host-visible).
  void* mapped = nullptr;
  ASSERT_EQ(vmaMapMemory(ctx->vmaAllocator, quad.allocation, &mapped), VK_SUCCESS);
  EXPECT_EQ(std::memcmp(mapped, data, sizeof(data)), 0);
  vmaUnmapMemory(ctx->vmaAllocator, quad.allocation);

  std::vector<VMABuffer> perImage;
  ctx->createPerImageBuffers(perImage, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0, "none");
  EXPECT_TRUE(perImage.empty());
  ctx->createPerImageBuffers(perImage, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 288, "camera");
  ASSERT_EQ(perImage.size(), size_t(ctx->swapchainImageCount()));
  std::set<void*> addresses;
  for (VMABuffer& b : perImage) {
    ASSERT_NE(b.allocInfo.pMappedData, nullptr);
    std::memset(b.allocInfo.pMappedData, 0xAB, 288);
    addresses.insert(b.allocInfo.pMappedData);
  }
  EXPECT_EQ(addresses.size(), perImage.size());

  // StaticBuffer: count 0 holds nothing; release gives the buffers away once.
  StaticBuffer empty(ctx, VK_NULL_HANDLE, 16, 0, nullptr, "empty");
  EXPECT_TRUE(empty.released);
  empty.release();
  cmd = ctx->beginSingleTimeCommands();
  StaticBuffer vertices(ctx, cmd, sizeof(float) * 3, 4, data, "vertices");
  ctx->endSingleTimeCommands(cmd);
  BufferReleaseList list;
  vertices.release(&list);
  vertices.release(&list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].buffer, vertices.staging.buffer);
  EXPECT_EQ(list[1].buffer, vertices.deviceBuffer.buffer);

  int nullLines = mainLogCount(":calling destroySingleBuffer on null buffer");
  ctx->destroySingleBuffer(VMABuffer{});
  EXPECT_EQ(mainLogCount(":calling destroySingleBuffer on null buffer"), nullLines + 1);
  ctx->destroySingleImage(VMAImage{});
  EXPECT_TRUE(mainLogContains(":calling destroySingleImage on null image"));

  ctx->destroyBufferGroup(quad, perImage);
  ctx->destroyBufferList(list);
  presentClearFrame(*ctx);
  EXPECT_TRUE(ctx->bufferReleaseList.empty());
}

TEST_F(VulkanContextTest, ImageOperations) {
  const VkImageCreateInfo info =
      targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, VK_SAMPLE_COUNT_1_BIT,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  VmaAllocationCreateInfo allocInfo{};
  allocInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  VMAImage image;
  ASSERT_EQ(vmaCreateImage(ctx->vmaAllocator, &info, &allocInfo, &image.image, &image.allocation,
                           &image.allocInfo),
            VK_SUCCESS);

  // A texture upload: staging buffer, transitions, copy.
  uint32_t pixels[16];
  std::fill(std::begin(pixels), std::end(pixels), 0xFF00FF00u);
  VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
  VMABuffer staging;
  VmaAllocationCreateInfo stagingInfo{};
  stagingInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
  stagingInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
  ctx->createVMABuffer(sizeof(pixels), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, stagingInfo, staging.buffer,
                       staging.allocation, &staging.allocInfo);
  std::memcpy(staging.allocInfo.pMappedData, pixels, sizeof(pixels));
  ctx->transitionImageLayout(cmd, image.image, info.format, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
  ctx->copyBufferToImage(cmd, staging.buffer, image.image, 4, 4);
  ctx->transitionImageLayout(cmd, image.image, info.format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
  EXPECT_THROW(
      {
        try {
          ctx->transitionImageLayout(cmd, image.image, info.format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unsupported layout transition!");
          throw;
        }
      },
      std::runtime_error);
  ctx->endSingleTimeCommands(cmd);
  EXPECT_TRUE(mainLogContains(":ERROR:unsupported layout transition!"));

  VkImageView view = ctx->createImageView(image.image, info.format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                          VK_IMAGE_VIEW_TYPE_2D);
  EXPECT_NE(view, VK_NULL_HANDLE);
  vkDestroyImageView(ctx->device, view, nullptr);

  EXPECT_EQ(ctx->findDepthFormat(), VK_FORMAT_D32_SFLOAT);
  EXPECT_THROW(ctx->findSupportedFormat({VK_FORMAT_D32_SFLOAT}, VK_IMAGE_TILING_LINEAR,
                                        VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT),
               std::runtime_error);
  EXPECT_TRUE(mainLogContains(":ERROR:failed to find supported format!"));
  EXPECT_EQ(ctx->maxUsableSampleCount(4), VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(ctx->maxUsableSampleCount(2), VK_SAMPLE_COUNT_1_BIT);

  ctx->destroySingleBuffer(staging);
  ctx->destroySingleImage(image);
}

TEST_F(VulkanContextTest, ImagesDieAfterTheReleaseWait) {
  const int N = 2 * ctx->swapchainImageCount() + 1;
  const VkImageCreateInfo info = targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, 8, 8,
                                                 VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT);
  VmaAllocationCreateInfo allocInfo{};
  allocInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  VMAImage image;
  ASSERT_EQ(vmaCreateImage(ctx->vmaAllocator, &info, &allocInfo, &image.image, &image.allocation, nullptr),
            VK_SUCCESS);

  static std::atomic<int> presentOfDeath{-1};
  static std::atomic<int> presentNumber{0};
  static VkImage watched;
  watched = image.image;
  static ReleaseObserver observer;
  observer.imageDestroyed = [](VkImage i) {
    if (i == watched) presentOfDeath = presentNumber.load();
  };
  setReleaseObserver(&observer);
  // Presents 1 to 9, then the release, then present 10 and on.
  for (presentNumber = 1; presentNumber <= 9; ++presentNumber) presentClearFrame(*ctx);
  ctx->destroySingleImage(image);
  RenderTarget* target = new RenderTarget(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1,
                                          VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  ctx->destroyRenderTargetDeferred(std::unique_ptr<RenderTarget>(target));
  for (presentNumber = 10; presentNumber <= 10 + N; ++presentNumber) {
    presentClearFrame(*ctx);
    if (presentNumber == 10 + N - 2) {
      EXPECT_EQ(presentOfDeath.load(), -1) << "destroyed too early";
      EXPECT_EQ(ctx->deferredRenderTargets.size(), 1u);
    }
  }
  setReleaseObserver(nullptr);
  // With 3 swapchain images: N = 7, released before present 10, destroyed at present 16.
  EXPECT_EQ(presentOfDeath.load(), 10 + N - 1);
  EXPECT_TRUE(ctx->deferredRenderTargets.empty()) << "released in the same frame, destroyed with it";
  EXPECT_TRUE(ctx->deferredImages.empty());
}

// A buffer written by a frame and released before that frame's present lives on through the
// release wait: the memory thread destroys it with the batch of the N-th present, never on the
// batch's arrival.
TEST_F(VulkanContextTest, BuffersUsedByAFrameLiveUntilTheReleaseWaitHasPassed) {
  const int N = 2 * ctx->swapchainImageCount() + 1;
  VMABuffer buffer;
  VmaAllocationCreateInfo info{};
  info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  ctx->createVMABuffer(4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, info, buffer.buffer, buffer.allocation,
                       &buffer.allocInfo);
  ASSERT_NE(buffer.buffer, VK_NULL_HANDLE);
  presentClearFrame(*ctx);  // whatever earlier steps released is on its way

  static std::atomic<int> presentOfDeath{-1};
  static std::atomic<int> presentNumber{0};
  static VkBuffer watched;
  presentOfDeath = -1;
  watched = buffer.buffer;
  static ReleaseObserver observer;
  observer.bufferDestroyed = [](VkBuffer b) {
    if (b == watched) presentOfDeath = presentNumber.load();
  };
  setReleaseObserver(&observer);

  // Present 1 fills the buffer on the GPU; the buffer is released before that present.
  presentNumber = 1;
  ASSERT_TRUE(ctx->beginFrame());
  vkCmdFillBuffer(ctx->frameCommandBuffers->current(), buffer.buffer, 0, VK_WHOLE_SIZE, 0x5eed5eedu);
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  ctx->submitFrame();
  ctx->destroySingleBuffer(buffer);
  ctx->presentFrame();
  for (int next = 2; next <= N; ++next) {
    // Time enough for the memory thread to act on every batch sent so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(presentOfDeath.load(), -1) << "destroyed after present " << next - 1;
    presentNumber = next;
    presentClearFrame(*ctx);
  }
  for (int i = 0; i < 500 && presentOfDeath.load() == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  setReleaseObserver(nullptr);
  EXPECT_EQ(presentOfDeath.load(), N) << "destroyed with the batch of the N-th present";
}

// Leaving a world runs the release wait out at once: on return every released buffer is already
// destroyed, however late the memory thread gets to run, and nothing waits for a present.
TEST_F(VulkanContextTest, ReleasingNowDestroysEveryReleasedBufferBeforeItReturns) {
  VmaAllocationCreateInfo info{};
  info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  constexpr int kBuffers = 64;
  std::vector<VMABuffer> buffers(kBuffers);
  for (VMABuffer& b : buffers) {
    ctx->createVMABuffer(65536, VK_BUFFER_USAGE_TRANSFER_DST_BIT, info, b.buffer, b.allocation, &b.allocInfo);
    ASSERT_NE(b.buffer, VK_NULL_HANDLE);
  }
  presentClearFrame(*ctx);
  vkDeviceWaitIdle(ctx->device);

  static std::atomic<int> destroyed{0};
  static std::set<VkBuffer> watched;
  destroyed = 0;
  watched.clear();
  for (const VMABuffer& b : buffers) watched.insert(b.buffer);
  static ReleaseObserver observer;
  observer.bufferDestroyed = [](VkBuffer b) {
    if (watched.count(b)) ++destroyed;
  };
  setReleaseObserver(&observer);
  // Half before a batch of their own is sent, half right before the release.
  for (int i = 0; i < kBuffers / 2; ++i) ctx->destroySingleBuffer(buffers[i]);
  ctx->processDeferredDestruction();
  for (int i = kBuffers / 2; i < kBuffers; ++i) ctx->destroySingleBuffer(buffers[i]);
  ctx->releaseDeferredNow();
  const int atReturn = destroyed.load();
  setReleaseObserver(nullptr);
  EXPECT_EQ(atReturn, kBuffers);
}

// Images released by another thread while the main thread rebuilds the swapchain in every frame
// wait the full release wait like any other: the wait never comes from the half-rebuilt swapchain.
TEST_F(VulkanContextTest, ImagesReleasedFromAnotherThreadDuringRebuildsWaitTheFullRelease) {
  const int N = 2 * ctx->swapchainImageCount() + 1;
  constexpr int kImages = 1500;
  const VkImageCreateInfo info = targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, 4, 4,
                                                 VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT);
  VmaAllocationCreateInfo allocInfo{};
  allocInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  std::vector<VMAImage> images(kImages);
  for (VMAImage& image : images) {
    ASSERT_EQ(vmaCreateImage(ctx->vmaAllocator, &info, &allocInfo, &image.image, &image.allocation,
                             nullptr),
              VK_SUCCESS);
  }
  static std::atomic<int> presents{0};
  static std::mutex mutex;
  static std::map<VkImage, int> releasedAt;
  static std::vector<int> waits;  // presents between release and destruction
  static ReleaseObserver observer;
  observer.imageDestroyed = [](VkImage i) {
    std::lock_guard lock(mutex);
    auto found = releasedAt.find(i);
    if (found != releasedAt.end()) waits.push_back(presents.load() - found->second);
  };
  setReleaseObserver(&observer);

  std::atomic<bool> releasing{true};
  std::thread releaser([&] {
    for (const VMAImage& image : images) {
      {
        std::lock_guard lock(mutex);
        releasedAt[image.image] = presents.load();
      }
      ctx->destroySingleImage(image);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    releasing = false;
  });
  int rebuilds = 0;
  while (releasing.load()) {
    ctx->requestSwapchainRecreate();
    presentClearFrame(*ctx);
    ++presents;
    ++rebuilds;
  }
  releaser.join();
  for (int i = 0; i < N + 1; ++i) {
    presentClearFrame(*ctx);
    ++presents;
  }
  setReleaseObserver(nullptr);
  std::lock_guard lock(mutex);
  ASSERT_EQ(waits.size(), size_t(kImages));
  EXPECT_GE(*std::min_element(waits.begin(), waits.end()), N - 1) << "over " << rebuilds << " rebuilds";
}

TEST_F(VulkanContextTest, BuffersReleasedFromTwoThreadsAreAllDestroyedOnTheMemoryThread) {
  constexpr int kPerThread = 10000;
  static std::atomic<int> destroyed{0};
  static std::atomic<int> onMainThread{0};
  static std::thread::id mainThread;
  mainThread = std::this_thread::get_id();
  static std::mutex seenMutex;
  static std::set<VkBuffer> seen;
  static std::atomic<int> duplicates{0};
  // Only the test's own buffers count: a batch released by the fixture before the observer was
  // set may still be on its way through the memory thread.
  static std::set<VkBuffer> ours;
  static ReleaseObserver observer;
  observer.bufferDestroyed = [](VkBuffer b) {
    if (!ours.count(b)) return;
    if (std::this_thread::get_id() == mainThread) onMainThread++;
    std::lock_guard lock(seenMutex);
    if (!seen.insert(b).second) duplicates++;
    // Counted last: once the main thread sees every buffer counted, the set is no longer written.
    destroyed++;
  };
  // Make the buffers first (on the main thread), then release them from two threads while the
  // main thread presents frames.
  std::vector<std::vector<VMABuffer>> perThread(2);
  VmaAllocationCreateInfo info{};
  info.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
  info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
  for (auto& list : perThread) {
    list.resize(kPerThread);
    for (VMABuffer& b : list)
      ctx->createVMABuffer(64, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, info, b.buffer, b.allocation, &b.allocInfo);
  }
  for (const auto& list : perThread)
    for (const VMABuffer& b : list) ours.insert(b.buffer);
  presentClearFrame(*ctx);  // flush whatever earlier steps released
  const int N = 2 * ctx->swapchainImageCount() + 1;
  for (int i = 0; i < N + 1; ++i) presentClearFrame(*ctx);
  setReleaseObserver(&observer);

  std::atomic<int> running{2};
  std::vector<std::thread> releasers;
  for (auto& list : perThread) {
    releasers.emplace_back([&, list = &list] {
      for (const VMABuffer& b : *list) ctx->destroySingleBuffer(b);
      running--;
    });
  }
  while (running.load() > 0) presentClearFrame(*ctx);
  for (auto& t : releasers) t.join();
  for (int i = 0; i < N + 1; ++i) presentClearFrame(*ctx);
  for (int i = 0; i < 500 && destroyed.load() < 2 * kPerThread; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  setReleaseObserver(nullptr);
  EXPECT_EQ(destroyed.load(), 2 * kPerThread);
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(onMainThread.load(), 0);
}

}  // namespace

namespace {

// Destroying a context right after it submitted a frame: the frame's command buffers are freed only
// once the device is idle, so the validation layer sees nothing freed while in use.
class VulkanContextLifetime : public render_test::ValidatedTest {};

TEST_F(VulkanContextLifetime, DestructionWaitsForTheFramesInFlight) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("pelmora second", 0, 0, 64, 64, SDL_WINDOW_VULKAN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  render_test::CountingApplication app;
  VRState vr;
  {
    VulkanContext context(&app, window, &vr, 32, 32, true);
    presentClearFrame(context);
    presentClearFrame(context);
  }
  // The window stays, as the context's surface does: neither is ever destroyed.
}

// A window too small for any swapchain: construction retries for about ten seconds, then fails
// like every other start-up step instead of going on without a swapchain.
TEST(VulkanContextConstruction, FailsWhenNoSwapchainCanBeMade) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("pelmora tiny", 0, 0, 30, 30, SDL_WINDOW_VULKAN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  pelmora_test::clearShownMessageBoxes();
  render_test::CountingApplication app;
  VRState vr;
  int warnings = mainLogCount(":WARNING:Failed to create swapchain. Trying again soon.");
  try {
    VulkanContext context(&app, window, &vr, 64, 48, true);
    ADD_FAILURE() << "constructed without a swapchain";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to create swap chain!");
  }
  EXPECT_EQ(mainLogCount(":WARNING:Failed to create swapchain. Trying again soon."), warnings + 101);
  EXPECT_TRUE(mainLogContains(":ERROR:window size too small, not supported: (30,30)"));
  EXPECT_TRUE(mainLogContains(":ERROR:failed to create swap chain!"));
  std::vector<std::string> boxes = pelmora_test::shownMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Failed to initialize Vulkan: Please update your graphics card driver", 0), 0u);
  EXPECT_EQ(app.recreated, 0);
}

}  // namespace
