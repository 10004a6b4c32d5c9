// The device-memory allocator on lavapipe: sub-allocation, mapping, budgets, statistics, threads.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "render/RenderTarget.h"
#include "render/RenderTestSupport.h"
#include "render/memory/MemoryAllocator.h"

namespace {

using render_test::HeadlessDevice;

// Counts the device-memory allocations and frees that VMA reports through its callbacks. The
// counters are atomic because one test allocates from several threads at once.
struct MemoryCounter {
  std::atomic<int> allocated{0};
  std::atomic<int> freed{0};
};

// Made-up device properties over lavapipe's one memory type: two types on its heap, the first
// host-visible but not coherent, and a bufferImageGranularity of 64 KiB. Both made-up types are
// lavapipe's type 0 underneath; vkMapMemory can be made to fail.
namespace fake_device {

// The granularity reported to VMA, which the granularity test also uses to compute page indices.
constexpr VkDeviceSize kGranularity = 65536;
// SetUp resets this to VK_SUCCESS, so a failure set by one test does not carry into the next.
std::atomic<VkResult> mapResult{VK_SUCCESS};  // anything but VK_SUCCESS: vkMapMemory fails so

// Real properties with only bufferImageGranularity overridden, so VMA has to keep optimal images
// and linear resources on separate 64 KiB pages.
void VKAPI_CALL properties(VkPhysicalDevice gpu, VkPhysicalDeviceProperties* properties) {
  vkGetPhysicalDeviceProperties(gpu, properties);
  properties->limits.bufferImageGranularity = kGranularity;
}
// Slot 0 gets a copy of the real type 0 with HOST_COHERENT cleared, and slot 1 gets the real type.
// Both keep the real heap index, so heap 0's budget covers allocations of either type.
void VKAPI_CALL memoryProperties(VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* memory) {
  vkGetPhysicalDeviceMemoryProperties(gpu, memory);
  const VkMemoryType real = memory->memoryTypes[0];
  memory->memoryTypeCount = 2;
  memory->memoryTypes[0] = {real.propertyFlags & ~VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
                            real.heapIndex};
  memory->memoryTypes[1] = real;
}
// Whichever made-up type VMA picks, the driver allocates from type 0, the one real type behind
// both.
VkResult VKAPI_CALL allocate(VkDevice device, const VkMemoryAllocateInfo* info,
                             const VkAllocationCallbacks* callbacks, VkDeviceMemory* memory) {
  VkMemoryAllocateInfo real = *info;
  real.memoryTypeIndex = 0;
  return vkAllocateMemory(device, &real, callbacks, memory);
}
// While a failure is set, the driver is never called and the set result comes straight back.
VkResult VKAPI_CALL map(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                        VkMemoryMapFlags flags, void** data) {
  if (mapResult.load() != VK_SUCCESS) return mapResult.load();
  return vkMapMemory(device, memory, offset, size, flags, data);
}
// Where the real type 0 is allowed, type 1 is allowed too (bits 0b1 become 0b11). Both made-up
// types are then candidates, and the test sees which one VMA prefers.
void VKAPI_CALL bufferRequirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements* requirements) {
  vkGetBufferMemoryRequirements(device, buffer, requirements);
  if (requirements->memoryTypeBits & 1u) requirements->memoryTypeBits |= 2u;
}
void VKAPI_CALL imageRequirements(VkDevice device, VkImage image, VkMemoryRequirements* requirements) {
  vkGetImageMemoryRequirements(device, image, requirements);
  if (requirements->memoryTypeBits & 1u) requirements->memoryTypeBits |= 2u;
}

VmaVulkanFunctions functions() {
  VmaVulkanFunctions f{};
  f.vkGetPhysicalDeviceProperties = &properties;
  f.vkGetPhysicalDeviceMemoryProperties = &memoryProperties;
  f.vkAllocateMemory = &allocate;
  f.vkMapMemory = &map;
  f.vkGetBufferMemoryRequirements = &bufferRequirements;
  f.vkGetImageMemoryRequirements = &imageRequirements;
  return f;
}

}  // namespace fake_device

class MemoryAllocatorTest : public render_test::ValidatedTest {
 protected:
  // The callbacks' user pointer is the fixture's own counter, so it stays valid for the
  // allocator's lifetime. An allocator made without pVulkanFunctions sees the real device.
  void SetUp() override {
    ValidatedTest::SetUp();
    fake_device::mapResult = VK_SUCCESS;
    callbacks.pfnAllocate = [](VmaAllocator, uint32_t, VkDeviceMemory, VkDeviceSize, void* user) {
      static_cast<MemoryCounter*>(user)->allocated++;
    };
    callbacks.pfnFree = [](VmaAllocator, uint32_t, VkDeviceMemory, VkDeviceSize, void* user) {
      static_cast<MemoryCounter*>(user)->freed++;
    };
    callbacks.pUserData = &counter;
    VmaAllocatorCreateInfo info{};
    info.physicalDevice = gpu.physicalDevice;
    info.device = gpu.device;
    info.instance = gpu.instance;
    info.pDeviceMemoryCallbacks = &callbacks;
    ASSERT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
  }

  // Replaces the allocator with one that sees the made-up device of fake_device.
  void useMadeUpDevice() {
    // The same callbacks and counter carry over to the new allocator, so TearDown's balance check
    // covers the memory of both allocators.
    vmaDestroyAllocator(allocator);
    // Static, so the table outlives this call and the pointer stored in info stays valid. It is
    // built once per process.
    static const VmaVulkanFunctions functions = fake_device::functions();
    VmaAllocatorCreateInfo info{};
    info.physicalDevice = gpu.physicalDevice;
    info.device = gpu.device;
    info.instance = gpu.instance;
    info.pDeviceMemoryCallbacks = &callbacks;
    info.pVulkanFunctions = &functions;
    ASSERT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
  }
  // The allocator is destroyed first so that any empty blocks it kept are freed. After that, equal
  // counts mean every device allocation was returned.
  void TearDown() override {
    vmaDestroyAllocator(allocator);
    EXPECT_EQ(counter.allocated.load(), counter.freed.load());
    ValidatedTest::TearDown();
  }

  // A thin wrapper over vmaCreateBuffer. `info` may be null, and the buffer usage defaults to
  // uniform.
  VkResult createBuffer(VkDeviceSize size, VmaMemoryUsage usage, VmaAllocationCreateFlags flags,
                        VkBuffer& buffer, VmaAllocation& allocation, VmaAllocationInfo* info,
                        VkBufferUsageFlags bufferUsage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) {
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = size;
    bufferInfo.usage = bufferUsage;
    VmaAllocationCreateInfo allocInfo{};
    allocInfo.usage = usage;
    allocInfo.flags = flags;
    return vmaCreateBuffer(allocator, &bufferInfo, &allocInfo, &buffer, &allocation, info);
  }

  // Only heap 0 is read, the heap of the memory types these tests allocate from.
  VmaBudget heap0() {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetBudget(allocator, budgets);
    return budgets[0];
  }

  // rapidjson's Parse copies the strings it keeps, so the text can go back to VMA before the
  // document is used. A parse failure is reported but the document is still returned.
  rapidjson::Document stats(bool detailed) {
    char* text = nullptr;
    vmaBuildStatsString(allocator, &text, detailed ? VK_TRUE : VK_FALSE);
    rapidjson::Document doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.HasParseError()) << text;
    vmaFreeStatsString(allocator, text);
    return doc;
  }

  HeadlessDevice gpu;
  MemoryCounter counter;
  VmaDeviceMemoryCallbacks callbacks{};
  VmaAllocator allocator = VK_NULL_HANDLE;
};

// Worked numbers: 20000 buffers of 288 bytes make 5,760,000 bytes. Fewer than 10 device
// allocations then proves the blocks are shared between many buffers.
TEST_F(MemoryAllocatorTest, ManySmallUniformBuffersShareFewDeviceAllocations) {
  constexpr int kCount = 20000;
  constexpr VkDeviceSize kSize = 288;
  std::vector<VkBuffer> buffers(kCount);
  std::vector<VmaAllocation> allocations(kCount);
  std::map<VkDeviceMemory, std::vector<std::pair<VkDeviceSize, VkDeviceSize>>> ranges;
  for (int i = 0; i < kCount; ++i) {
    VmaAllocationInfo info;
    ASSERT_EQ(createBuffer(kSize, VMA_MEMORY_USAGE_CPU_TO_GPU,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
                           buffers[i], allocations[i], &info),
              VK_SUCCESS);
    ASSERT_NE(info.pMappedData, nullptr);
    // Filling the whole 288 bytes touches every mapped byte of each buffer.
    std::memset(info.pMappedData, i & 0xFF, kSize);
    // Ranges are grouped by device memory so overlaps are checked only inside one allocation.
    ranges[info.deviceMemory].emplace_back(info.offset, info.size);
  }
  EXPECT_LT(counter.allocated.load(), 10) << "one device allocation per buffer";

  // No two buffers overlap in one device allocation.
  for (auto& [memory, list] : ranges) {
    // After sorting by offset, each range ending at or before the next one's start proves that no
    // two ranges overlap.
    std::sort(list.begin(), list.end());
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LE(list[i - 1].first + list[i - 1].second, list[i].first);
  }
  VmaBudget used = heap0();
  // This is "at least" because alignment can round each allocation up past 288 bytes.
  EXPECT_GE(used.allocationBytes, kCount * kSize);
  EXPECT_GE(used.blockBytes, used.allocationBytes);
  EXPECT_GT(used.budget, 0u);

  rapidjson::Document doc = stats(false);
  EXPECT_EQ(doc["Total"]["AllocationCount"].GetUint64(), uint64_t(kCount));
  // Nothing has been freed yet, so every device allocation counted by the callback is still a live
  // block.
  EXPECT_EQ(doc["Total"]["BlockCount"].GetUint64(), uint64_t(counter.allocated.load()));

  for (int i = 0; i < kCount; ++i) vmaDestroyBuffer(allocator, buffers[i], allocations[i]);
  EXPECT_EQ(heap0().allocationBytes, 0u);
  doc = stats(true);
  EXPECT_EQ(doc["Total"]["AllocationCount"].GetUint64(), 0u);
  // At most one empty block per kind stays for reuse.
  EXPECT_LE(counter.allocated.load() - counter.freed.load(), 1);
}

// The three 4096-byte GPU-only buffers are expected to sit side by side in one block. Freeing the
// first two leaves 8192 contiguous bytes at the first buffer's offset.
TEST_F(MemoryAllocatorTest, FreedRangesAreMergedAndReused) {
  VkBuffer b[3];
  VmaAllocation a[3];
  VmaAllocationInfo info[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(createBuffer(4096, VMA_MEMORY_USAGE_GPU_ONLY, 0, b[i], a[i], &info[i]), VK_SUCCESS);
  vmaDestroyBuffer(allocator, b[0], a[0]);
  vmaDestroyBuffer(allocator, b[1], a[1]);
  // The two freed neighbours hold one buffer of twice the size at the first one's place.
  VkBuffer big;
  VmaAllocation bigAlloc;
  VmaAllocationInfo bigInfo;
  ASSERT_EQ(createBuffer(8192, VMA_MEMORY_USAGE_GPU_ONLY, 0, big, bigAlloc, &bigInfo), VK_SUCCESS);
  EXPECT_EQ(bigInfo.deviceMemory, info[0].deviceMemory);
  EXPECT_EQ(bigInfo.offset, info[0].offset);
  EXPECT_EQ(bigInfo.pMappedData, nullptr) << "mapped without the MAPPED flag";
  vmaDestroyBuffer(allocator, big, bigAlloc);
  vmaDestroyBuffer(allocator, b[2], a[2]);
  // A single device allocation served the whole test, including the reuse.
  EXPECT_EQ(counter.allocated.load(), 1);
}

TEST_F(MemoryAllocatorTest, LargeRequestsGetMemoryOfTheirOwnAndMapOnRequest) {
  VkBuffer buffer;
  VmaAllocation allocation;
  VmaAllocationInfo info;
  // A 200 MiB request gets a device allocation of its own, which is why exactly one allocation is
  // counted and the offset is 0.
  ASSERT_EQ(createBuffer(200ull << 20, VMA_MEMORY_USAGE_CPU_ONLY, 0, buffer, allocation, &info,
                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
            VK_SUCCESS);
  EXPECT_EQ(counter.allocated.load(), 1);
  EXPECT_EQ(info.offset, 0u);
  void* mapped = nullptr;
  ASSERT_EQ(vmaMapMemory(allocator, allocation, &mapped), VK_SUCCESS);
  // Writing the last byte checks that the mapping covers the whole 200 MiB.
  static_cast<char*>(mapped)[(200ull << 20) - 1] = 7;
  vmaUnmapMemory(allocator, allocation);
  vmaDestroyBuffer(allocator, buffer, allocation);
  EXPECT_EQ(counter.freed.load(), 1);
  // Memory of its own is freed when the buffer is destroyed rather than kept as an empty block, so
  // no block bytes remain.
  EXPECT_EQ(heap0().blockBytes, 0u);
}

TEST_F(MemoryAllocatorTest, WithinBudgetRefusesWhatExceedsTheHeapBudget) {
  VmaBudget before = heap0();
  // Without the budget extension the budget is estimated from the heap size.
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(gpu.physicalDevice, &props);
  // That estimate is 80% of the heap, e.g. an 8 GiB budget for a 10 GiB heap.
  EXPECT_EQ(before.budget, props.memoryHeaps[0].size * 8 / 10);
  VkBuffer buffer;
  VmaAllocation allocation;
  // A request 1 MiB over the budget with WITHIN_BUDGET is refused before any device memory is
  // allocated, so the allocation counter stays at 0.
  EXPECT_EQ(createBuffer(before.budget + (1 << 20), VMA_MEMORY_USAGE_GPU_ONLY,
                         VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT, buffer, allocation, nullptr,
                         VK_BUFFER_USAGE_VERTEX_BUFFER_BIT),
            VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(counter.allocated.load(), 0);
}

// A heap's size limit refuses whatever would take the heap's device memory beyond it, with or
// without WITHIN_BUDGET, caps the budget reported, and lifted, lets the same request through.
TEST_F(MemoryAllocatorTest, AHeapSizeLimitRefusesWhatWouldExceedIt) {
  constexpr VkDeviceSize kMiB = 1 << 20;
  // Limiting heap 0 to 64 MiB also caps the reported budget at 64 MiB.
  vmaSetHeapSizeLimit(allocator, 0, 64 * kMiB);
  EXPECT_EQ(heap0().budget, 64 * kMiB);
  for (VmaAllocationCreateFlags flags : {VmaAllocationCreateFlags(0),
                                         VmaAllocationCreateFlags(VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT)}) {
    SCOPED_TRACE(flags);
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = VK_NULL_HANDLE;
    // At 65 MiB the request is 1 MiB over the limit and fails even without WITHIN_BUDGET.
    EXPECT_EQ(createBuffer(65 * kMiB, VMA_MEMORY_USAGE_GPU_ONLY, flags, buffer, allocation, nullptr,
                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    // Within the limit a request is served.
    ASSERT_EQ(createBuffer(32 * kMiB, VMA_MEMORY_USAGE_GPU_ONLY, flags, buffer, allocation, nullptr,
                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT),
              VK_SUCCESS);
    EXPECT_LE(heap0().blockBytes, 64 * kMiB);
    vmaDestroyBuffer(allocator, buffer, allocation);
  }
  // VK_WHOLE_SIZE removes the limit, after which the same 65 MiB request succeeds.
  vmaSetHeapSizeLimit(allocator, 0, VK_WHOLE_SIZE);
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = VK_NULL_HANDLE;
  ASSERT_EQ(createBuffer(65 * kMiB, VMA_MEMORY_USAGE_GPU_ONLY, 0, buffer, allocation, nullptr,
                         VK_BUFFER_USAGE_VERTEX_BUFFER_BIT),
            VK_SUCCESS);
  vmaDestroyBuffer(allocator, buffer, allocation);
}

// The host writes through a mapping without flushing: every request the host can see lands in the
// coherent type, even where the non-coherent one comes first and is just as device-local.
TEST_F(MemoryAllocatorTest, HostVisibleRequestsGetCoherentMemory) {
  // On the made-up device, type 0 is host-visible but not coherent and type 1 is the real,
  // coherent type.
  useMadeUpDevice();
  struct Case {
    const char* what;
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
    VkMemoryPropertyFlags required;
  } cases[] = {
      {"CPU_TO_GPU", VMA_MEMORY_USAGE_CPU_TO_GPU, 0, 0},
      {"CPU_TO_GPU mapped", VMA_MEMORY_USAGE_CPU_TO_GPU, VMA_ALLOCATION_CREATE_MAPPED_BIT, 0},
      {"CPU_ONLY", VMA_MEMORY_USAGE_CPU_ONLY, 0, 0},
      {"GPU_TO_CPU", VMA_MEMORY_USAGE_GPU_TO_CPU, 0, 0},
      {"GPU_ONLY mapped", VMA_MEMORY_USAGE_GPU_ONLY, VMA_ALLOCATION_CREATE_MAPPED_BIT, 0},
      {"host-visible required", VMA_MEMORY_USAGE_UNKNOWN, 0, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = 1024;
    bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VmaAllocationCreateInfo allocInfo{};
    allocInfo.usage = c.usage;
    allocInfo.flags = c.flags;
    allocInfo.requiredFlags = c.required;
    VkBuffer buffer;
    VmaAllocation allocation;
    VmaAllocationInfo info;
    ASSERT_EQ(vmaCreateBuffer(allocator, &bufferInfo, &allocInfo, &buffer, &allocation, &info), VK_SUCCESS);
    // Type 1 is the only coherent type, so every case must land there.
    EXPECT_EQ(info.memoryType, 1u);
    vmaDestroyBuffer(allocator, buffer, allocation);
  }
}

// A vkMapMemory that fails is a failed allocation with its error, for block and dedicated memory
// alike; no memory is left behind, and nothing comes back as success without an address.
TEST_F(MemoryAllocatorTest, FailedMappingIsAFailedAllocation) {
  useMadeUpDevice();
  const int errors = render_test::mainLogCount(":ERROR:vkMapMemory of ");
  for (VkDeviceSize size : {VkDeviceSize(256), VkDeviceSize(200ull << 20)}) {
    SCOPED_TRACE(size);
    // The first size is small enough for block memory and the second, 200 MiB, gets memory of its
    // own, so both paths are covered.
    fake_device::mapResult = VK_ERROR_MEMORY_MAP_FAILED;
    // The live allocation count is taken before the attempt, so a leaked block or dedicated
    // allocation would show up as a difference.
    const int liveBefore = counter.allocated.load() - counter.freed.load();
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    EXPECT_EQ(createBuffer(size, VMA_MEMORY_USAGE_CPU_TO_GPU, VMA_ALLOCATION_CREATE_MAPPED_BIT, buffer,
                           allocation, &info, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
              VK_ERROR_MEMORY_MAP_FAILED);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, VK_NULL_HANDLE);
    EXPECT_EQ(counter.allocated.load() - counter.freed.load(), liveBefore) << "the unmappable memory is freed";

    // Mapping works again, so the same request must now succeed with an address.
    fake_device::mapResult = VK_SUCCESS;
    ASSERT_EQ(createBuffer(size, VMA_MEMORY_USAGE_CPU_TO_GPU, VMA_ALLOCATION_CREATE_MAPPED_BIT, buffer,
                           allocation, &info, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
              VK_SUCCESS);
    EXPECT_NE(info.pMappedData, nullptr);
    vmaDestroyBuffer(allocator, buffer, allocation);
  }
  // Each size logs at least one map error, hence at least two new lines in all.
  EXPECT_GE(render_test::mainLogCount(":ERROR:vkMapMemory of "), errors + 2);
}

// With a bufferImageGranularity above 1, a buffer or linear image and an optimal-tiling image must
// not share a granularity page of one memory: made alternately, they never do.
TEST_F(MemoryAllocatorTest, OptimalImagesNeverShareAGranularityPageWithBuffersOrLinearImages) {
  useMadeUpDevice();
  struct Range {
    VkDeviceMemory memory;
    VkDeviceSize offset, size;
    bool optimal;
  };
  std::vector<Range> ranges;
  std::vector<std::pair<VkBuffer, VmaAllocation>> buffers;
  std::vector<std::pair<VkImage, VmaAllocation>> images;
  VmaAllocationCreateInfo gpuOnly{};
  gpuOnly.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  for (int i = 0; i < 30; ++i) {
    VkBuffer buffer;
    VmaAllocation allocation;
    VmaAllocationInfo info;
    // Buffer sizes grow by 64 bytes each round so placements vary between iterations.
    ASSERT_EQ(createBuffer(256 + 64 * i, VMA_MEMORY_USAGE_GPU_ONLY, 0, buffer, allocation, &info), VK_SUCCESS);
    buffers.emplace_back(buffer, allocation);
    ranges.push_back({info.deviceMemory, info.offset, info.size, false});
    for (VkImageTiling tiling : {VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_TILING_LINEAR}) {
      // Each round makes one optimal and one linear image, alternating with buffers, so optimal
      // and non-optimal resources are placed side by side.
      VkImageCreateInfo imageInfo = targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, VK_SAMPLE_COUNT_1_BIT,
                                                    VK_IMAGE_USAGE_SAMPLED_BIT);
      imageInfo.tiling = tiling;
      VkImage image;
      ASSERT_EQ(vmaCreateImage(allocator, &imageInfo, &gpuOnly, &image, &allocation, &info), VK_SUCCESS);
      images.emplace_back(image, allocation);
      ranges.push_back({info.deviceMemory, info.offset, info.size, tiling == VK_IMAGE_TILING_OPTIMAL});
    }
  }
  const VkDeviceSize g = fake_device::kGranularity;
  for (const Range& a : ranges) {
    for (const Range& b : ranges) {
      // Only pairs of an optimal range and a buffer or linear range in the same device memory are
      // checked.
      if (!a.optimal || b.optimal || a.memory != b.memory) continue;
      // A range covers pages offset / g through (offset + size - 1) / g, and two ranges share a
      // page when those page intervals overlap. Example with g = 65536: a range at 0 of size 4096
      // covers page 0 and one at 65536 covers page 1, so they do not share a page.
      const bool sharePage = a.offset / g <= (b.offset + b.size - 1) / g &&
                             b.offset / g <= (a.offset + a.size - 1) / g;
      EXPECT_FALSE(sharePage) << "optimal at " << a.offset << " beside linear at " << b.offset;
    }
  }
  for (auto [buffer, allocation] : buffers) vmaDestroyBuffer(allocator, buffer, allocation);
  for (auto [image, allocation] : images) vmaDestroyImage(allocator, image, allocation);
}

TEST_F(MemoryAllocatorTest, ImagesAndBuffersFromManyThreads) {
  // Four threads each make 2000 mapped buffers while the main thread makes 100 images on the same
  // allocator.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<VkBuffer, VmaAllocation>> live;
      for (int i = 0; i < kPerThread; ++i) {
        VkBuffer buffer;
        VmaAllocation allocation;
        VmaAllocationInfo info;
        // Sizes run from 64 to 848 bytes in steps of 16, since (i * 7 + t) % 50 ranges over 0 to
        // 49.
        VkDeviceSize size = 64 + 16 * ((i * 7 + t) % 50);
        if (createBuffer(size, VMA_MEMORY_USAGE_CPU_TO_GPU, VMA_ALLOCATION_CREATE_MAPPED_BIT, buffer,
                         allocation, &info) != VK_SUCCESS) {
          failures++;
          continue;
        }
        // Filling the whole mapped range checks that each mapping is usable while other threads
        // allocate.
        std::memset(info.pMappedData, t, size);
        live.emplace_back(buffer, allocation);
        if (i % 3 == 0) {  // free some on the way, in a different order
          // Every third iteration frees the middle live buffer, so frees happen out of creation
          // order.
          auto [b, a] = live[live.size() / 2];
          live.erase(live.begin() + static_cast<long>(live.size() / 2));
          vmaDestroyBuffer(allocator, b, a);
        }
      }
      for (auto [b, a] : live) vmaDestroyBuffer(allocator, b, a);
    });
  }
  const VkImageCreateInfo imageInfo = targetImageInfo(VK_FORMAT_R8G8B8A8_UNORM, 64, 64,
                                                      VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT);
  VmaAllocationCreateInfo allocInfo{};
  allocInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  std::vector<std::pair<VkImage, VmaAllocation>> images(100);
  for (auto& [image, allocation] : images)
    ASSERT_EQ(vmaCreateImage(allocator, &imageInfo, &allocInfo, &image, &allocation, nullptr), VK_SUCCESS);
  // Joining first means every thread's buffers are already freed, so only the 100 images remain in
  // the statistics.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  rapidjson::Document doc = stats(true);
  EXPECT_EQ(doc["Total"]["AllocationCount"].GetUint64(), images.size());
  for (auto& [image, allocation] : images) vmaDestroyImage(allocator, image, allocation);
  // With the images gone as well, no allocation bytes remain on heap 0.
  EXPECT_EQ(heap0().allocationBytes, 0u);
}

}  // namespace
