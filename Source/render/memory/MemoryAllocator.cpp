/*
 * Implements a subset of the Vulkan Memory Allocator interface: buffers and images get memory from
 * a ranked list of memory types, either as a best-fit range of a shared block or as their own
 * device memory. One mutex per allocator guards the block lists, the per-heap counters and the map
 * counts. Budgets come from the memory-budget extension at creation and at each
 * vmaSetCurrentFrameIndex, and are adjusted in between by the allocator's own growth.
 * vmaCreateAllocator must come first and vmaDestroyAllocator last; each created buffer or image is
 * released with its matching destroy call, and each stats string with vmaFreeStatsString.
 */
#include "render/memory/MemoryAllocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/Log.h"

namespace {

// Preferred block size for heaps larger than kSmallHeapLimit (256 MiB), unless vmaCreateAllocator
// is given preferredLargeHeapBlockSize.
constexpr VkDeviceSize kDefaultLargeHeapBlockSize = 256ull << 20;
// Heaps of at most 1 GiB use an eighth of the heap as their preferred block size instead: a 512
// MiB heap gets 64 MiB blocks.
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;
// The first blocks of a memory type are smaller; each new block doubles up to the preferred size.
constexpr int kNewBlockSizeShift = 3;

// Rounds up to a multiple of alignment by division, so the alignment need not be a power of two; 0
// and 1 leave the value as it is. Example: alignUp(13, 8) = 20 / 8 * 8 = 16.
VkDeviceSize alignUp(VkDeviceSize value, VkDeviceSize alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

struct Block;

// A block holds only one kind, so buffers and linear-tiled images never share a block with
// optimally tiled images.
enum class ResourceKind { Linear, Optimal };

// One handed-out allocation: either a range of a Block or a whole dedicated VkDeviceMemory. For a
// block range, rangeStart..rangeStart+rangeSize is what goes back to the free list, and offset is
// what gets bound, so offset - rangeStart is alignment padding and rangeSize = padding + size.
struct Allocation {
  Block* block = nullptr;            // null for dedicated memory
  VkDeviceMemory dedicated = VK_NULL_HANDLE;
  void* dedicatedMapped = nullptr;   // mapping of dedicated host-visible memory
  uint32_t memoryType = 0;
  VkDeviceSize offset = 0;           // start of the range handed out (after alignment)
  VkDeviceSize rangeStart = 0;       // start of the range taken from the free list
  VkDeviceSize rangeSize = 0;        // bytes taken from the free list
  VkDeviceSize size = 0;             // requested size
  // Counts vmaMapMemory calls minus vmaUnmapMemory calls; it never drives an actual vkMapMemory or
  // vkUnmapMemory.
  uint32_t mapCount = 0;
  // From VMA_ALLOCATION_CREATE_MAPPED_BIT; decides whether fillInfo reports pMappedData.
  bool persistentlyMapped = false;
  // Used only to label the allocation in the statistics JSON.
  bool isImage = false;
};

// One vkAllocateMemory, handed out in ranges. Free ranges are kept twice: by offset (to merge
// neighbours) and by size (best fit).
struct Block {
  // Taken from nextBlockId, which only grows, so ids are never reused; shown only in the
  // statistics.
  uint32_t id = 0;
  uint32_t memoryType = 0;
  ResourceKind kind = ResourceKind::Linear;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;  // whole block, mapped once when the type is host-visible
  // Sum of all free range lengths; lets allocateFromType skip a block cheaply, although take can
  // still fail on alignment or fragmentation.
  VkDeviceSize freeBytes = 0;
  // Free ranges, offset to length; they never overlap, and give merges neighbours so no two are
  // adjacent.
  std::map<VkDeviceSize, VkDeviceSize> freeByOffset;
  // Length to offset; a multimap because several free ranges can have the same length.
  std::multimap<VkDeviceSize, VkDeviceSize> freeBySize;
  // Live allocations keyed by their aligned offset, which is the key free uses to erase them.
  std::map<VkDeviceSize, Allocation*> used;

  // Every free range must be entered in both maps, and removeFree takes it out of both.
  void addFree(VkDeviceSize offset, VkDeviceSize bytes) {
    freeByOffset.emplace(offset, bytes);
    freeBySize.emplace(bytes, offset);
  }
  // Finds the size-map entry with the same offset among all ranges of that length, so that
  // equal-length ranges are told apart, then erases both entries.
  void removeFree(std::map<VkDeviceSize, VkDeviceSize>::iterator it) {
    auto range = freeBySize.equal_range(it->second);
    for (auto s = range.first; s != range.second; ++s) {
      if (s->second == it->first) {
        freeBySize.erase(s);
        break;
      }
    }
    freeByOffset.erase(it);
  }

  // Best fit; returns false when no free range can hold `bytes` at `alignment`.
  bool take(VkDeviceSize bytes, VkDeviceSize alignment, Allocation& out) {
    // Walks free ranges from the shortest that can hold bytes upward; a range may still fail once
    // its start is aligned. Example: a range at 100 of length 64, 40 bytes at alignment 32:
    // aligned = 128 and 168 > 164, so it is skipped. A range at 100 of length 100 gives offset
    // 128, rangeSize 68, and the tail 168..200 goes back.
    for (auto it = freeBySize.lower_bound(bytes); it != freeBySize.end(); ++it) {
      VkDeviceSize start = it->second;
      VkDeviceSize length = it->first;
      VkDeviceSize aligned = alignUp(start, alignment);
      if (aligned + bytes > start + length) continue;
      auto byOffset = freeByOffset.find(start);
      // removeFree erases the entry `it` points to, so the loop must return after this and never
      // advance `it`.
      removeFree(byOffset);
      // The padding before the aligned offset stays with the allocation; the tail goes back.
      VkDeviceSize end = aligned + bytes;
      // A tail of zero length is not stored.
      if (end < start + length) addFree(end, start + length - end);
      out.rangeStart = start;
      out.rangeSize = end - start;
      out.offset = aligned;
      freeBytes -= out.rangeSize;
      return true;
    }
    return false;
  }

  // Returns a range and merges it with the free range that starts at its end and the one that ends
  // at its start. Example: free [0,16) and [48,64), give(16, 32) leaves the single range [0,64).
  void give(VkDeviceSize start, VkDeviceSize bytes) {
    freeBytes += bytes;
    VkDeviceSize end = start + bytes;
    // The range being returned is not in the map, so this finds the first free range after it, or
    // end().
    auto next = freeByOffset.lower_bound(start);
    if (next != freeByOffset.end() && next->first == end) {
      end += next->second;
      // next is advanced before the erase so that it stays valid for looking up the range before
      // start.
      auto erase = next++;
      removeFree(erase);
    }
    if (next != freeByOffset.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == start) {
        start = prev->first;
        removeFree(prev);
      }
    }
    addFree(start, end - start);
  }
};

// Per-heap counters, all guarded by the allocator's mutex.
struct HeapState {
  // Device memory this allocator holds in the heap, blocks and dedicated allocations alike.
  VkDeviceSize blockBytes = 0;
  // Sum of requested sizes handed out, without alignment padding or unused block space.
  VkDeviceSize allocationBytes = 0;
  // The driver's heapUsage at the last fetchBudget.
  VkDeviceSize usageAtFetch = 0;
  // blockBytes at the last fetchBudget, so that growth or shrinkage since then can be applied to
  // usageAtFetch.
  VkDeviceSize blockBytesAtFetch = 0;
  VkDeviceSize budgetAtFetch = 0;
  // The most device memory the allocator may hold in the heap (vmaSetHeapSizeLimit).
  VkDeviceSize sizeLimit = VK_WHOLE_SIZE;
};

}  // namespace

// The object behind a VmaAllocator handle.
struct VmaAllocator_T {
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkInstance instance = VK_NULL_HANDLE;
  // Host allocation callbacks passed to every Vulkan create, allocate and free call made here.
  const VkAllocationCallbacks* callbacks = nullptr;
  // Told of every vkAllocateMemory that succeeds and every vkFreeMemory, with the memory type and
  // size.
  VmaDeviceMemoryCallbacks memoryCallbacks{};
  VmaVulkanFunctions vk{};
  bool budgetExtension = false;
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  VkDeviceSize preferredLargeHeapBlockSize = kDefaultLargeHeapBlockSize;
  // The device limit; allocateDeviceMemory refuses a new device memory once deviceMemoryCount
  // reaches it.
  uint32_t maxMemoryAllocationCount = 0;

  // Guards deviceMemoryCount, nextBlockId, the block and dedicated lists, the heap state and the
  // map counts.
  std::mutex mutex;
  uint32_t deviceMemoryCount = 0;
  uint32_t nextBlockId = 0;
  // Atomic because vmaSetCurrentFrameIndex writes it without the mutex; only reported in the
  // statistics.
  std::atomic<uint32_t> frameIndex{0};
  // Blocks per memory type; unique_ptr keeps each Block at a fixed address, since
  // Allocation::block points into it while the vector grows.
  std::vector<std::unique_ptr<Block>> blocks[VK_MAX_MEMORY_TYPES];
  // Dedicated allocations per memory type; the pointers are owned here and deleted by free or
  // vmaDestroyAllocator.
  std::vector<Allocation*> dedicated[VK_MAX_MEMORY_TYPES];
  HeapState heaps[VK_MAX_MEMORY_HEAPS];

  uint32_t heapOf(uint32_t type) const { return memoryProperties.memoryTypes[type].heapIndex; }
  bool hostVisible(uint32_t type) const {
    return memoryProperties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  }

  // Example: a 512 MiB heap gives 64 MiB; an 8 GiB heap gives preferredLargeHeapBlockSize. The max
  // with 1 keeps the size nonzero for a heap under 8 bytes.
  VkDeviceSize preferredBlockSize(uint32_t type) const {
    VkDeviceSize heapSize = memoryProperties.memoryHeaps[heapOf(type)].size;
    return heapSize <= kSmallHeapLimit ? std::max<VkDeviceSize>(heapSize / 8, 1)
                                       : preferredLargeHeapBlockSize;
  }

  // Budget of a heap as VmaBudget reports it; caller holds the mutex.
  VmaBudget budgetOf(uint32_t heap) const {
    // With the extension, usage is the driver's figure at the last fetch plus this allocator's
    // block growth since then, or minus its shrinkage, never below 0. Example: usage 1000 MiB at
    // the fetch, blockBytes 300 then and 364 now, gives 1064 MiB. Without it, usage is this
    // allocator's own blockBytes against 80% of the heap size. Either budget is capped by the
    // heap's sizeLimit.
    const HeapState& h = heaps[heap];
    VmaBudget b;
    b.blockBytes = h.blockBytes;
    b.allocationBytes = h.allocationBytes;
    if (budgetExtension) {
      VkDeviceSize grown = h.blockBytes > h.blockBytesAtFetch ? h.blockBytes - h.blockBytesAtFetch : 0;
      VkDeviceSize shrunk = h.blockBytesAtFetch > h.blockBytes ? h.blockBytesAtFetch - h.blockBytes : 0;
      b.usage = h.usageAtFetch + grown > shrunk ? h.usageAtFetch + grown - shrunk : 0;
      b.budget = h.budgetAtFetch;
    } else {
      b.usage = h.blockBytes;
      b.budget = memoryProperties.memoryHeaps[heap].size * 8 / 10;
    }
    b.budget = std::min(b.budget, h.sizeLimit);
    return b;
  }

  // The driver is queried outside the mutex and the results are stored under it. memoryProperties
  // must already be filled, because its heap count bounds the loop.
  void fetchBudget() {
    if (!budgetExtension) return;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budgetProps{};
    budgetProps.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 props2{};
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    props2.pNext = &budgetProps;
    vk.vkGetPhysicalDeviceMemoryProperties2KHR(physicalDevice, &props2);
    std::lock_guard lock(mutex);
    for (uint32_t i = 0; i < memoryProperties.memoryHeapCount; ++i) {
      HeapState& h = heaps[i];
      h.usageAtFetch = budgetProps.heapUsage[i];
      h.blockBytesAtFetch = h.blockBytes;
      // A driver that reports no budget gets the same estimate as without the extension.
      h.budgetAtFetch = budgetProps.heapBudget[i] ? std::min(budgetProps.heapBudget[i],
                                                             memoryProperties.memoryHeaps[i].size)
                                                  : memoryProperties.memoryHeaps[i].size * 8 / 10;
    }
  }

  // vkAllocateMemory within the count limit and (when asked) the budget; caller holds the mutex.
  VkResult allocateDeviceMemory(uint32_t type, VkDeviceSize size, bool withinBudget,
                                VkDeviceMemory& out) {
    // The allocation-count limit is checked first; allocateFromType stops shrinking a new block on
    // this result, since a smaller size cannot help.
    if (deviceMemoryCount >= maxMemoryAllocationCount) return VK_ERROR_TOO_MANY_OBJECTS;
    uint32_t heap = heapOf(type);
    // Written as blockBytes > sizeLimit - size so that the sum cannot overflow, and the first test
    // keeps the subtraction from wrapping. Example: limit 1 GiB, 900 MiB held, 256 MiB asked: 900
    // > 768, so it is refused. With the default limit VK_WHOLE_SIZE this passes unless the sizes
    // wrap.
    if (size > heaps[heap].sizeLimit || heaps[heap].blockBytes > heaps[heap].sizeLimit - size) {
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (withinBudget) {
      VmaBudget b = budgetOf(heap);
      if (b.usage + size > b.budget) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    VkResult result = vk.vkAllocateMemory(device, &info, callbacks, &out);
    if (result != VK_SUCCESS) return result;
    // Counters and the callback change only after vkAllocateMemory succeeds, so a failure leaves
    // no trace.
    ++deviceMemoryCount;
    heaps[heap].blockBytes += size;
    if (memoryCallbacks.pfnAllocate)
      memoryCallbacks.pfnAllocate(this, type, out, size, memoryCallbacks.pUserData);
    return VK_SUCCESS;
  }

  // Reports the free to pfnFree before the memory goes away; callers unmap host-visible memory
  // before calling this.
  void freeDeviceMemory(uint32_t type, VkDeviceMemory memory, VkDeviceSize size) {
    if (memoryCallbacks.pfnFree)
      memoryCallbacks.pfnFree(this, type, memory, size, memoryCallbacks.pUserData);
    vk.vkFreeMemory(device, memory, callbacks);
    --deviceMemoryCount;
    heaps[heapOf(type)].blockBytes -= size;
  }

  // Maps fresh host-visible memory whole (other memory stays unmapped). A failure frees the memory
  // again: an allocation the host cannot reach must not look like one it can. Caller holds the
  // mutex.
  VkResult mapWhole(uint32_t type, VkDeviceMemory memory, VkDeviceSize size, void*& mapped) {
    // Memory that is not host-visible is not mapped and succeeds with a null pointer. A VK_SUCCESS
    // with a null pointer is treated as a map failure.
    mapped = nullptr;
    if (!hostVisible(type)) return VK_SUCCESS;
    VkResult result = vk.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (result == VK_SUCCESS && mapped) return VK_SUCCESS;
    if (result == VK_SUCCESS) result = VK_ERROR_MEMORY_MAP_FAILED;
    VXLog("ERROR:vkMapMemory of %llu bytes of memory type %u failed (%d); the allocation fails",
          static_cast<unsigned long long>(size), type, static_cast<int>(result));
    mapped = nullptr;
    freeDeviceMemory(type, memory, size);
    return result;
  }

  // Memory types in order of preference for the request (cheapest first), as VMA chooses them.
  std::vector<uint32_t> candidateTypes(uint32_t allowedBits,
                                       const VmaAllocationCreateInfo& info) const {
    // Requirements and preferences come from the create info, plus flags added for the usage
    // value; MAPPED_BIT also requires host visibility.
    VkMemoryPropertyFlags required = info.requiredFlags;
    VkMemoryPropertyFlags preferred = info.preferredFlags;
    switch (info.usage) {
      case VMA_MEMORY_USAGE_GPU_ONLY:
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
      case VMA_MEMORY_USAGE_CPU_ONLY:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
      case VMA_MEMORY_USAGE_CPU_TO_GPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
      case VMA_MEMORY_USAGE_GPU_TO_CPU:
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
      case VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED:
        required |= VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
        break;
      default:
        break;
    }
    if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // What the host writes through a mapping must reach the device without a flush.
    if (required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      required |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    // A zero memoryTypeBits in the create info adds no restriction beyond the resource's own bits.
    if (info.memoryTypeBits) allowedBits &= info.memoryTypeBits;
    std::vector<std::pair<int, uint32_t>> scored;
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
      if (!(allowedBits & (1u << i))) continue;
      VkMemoryPropertyFlags flags = memoryProperties.memoryTypes[i].propertyFlags;
      if ((flags & required) != required) continue;
      // Cost is the number of preferred flags the type lacks; types that lack any required flag
      // are never listed. Example, GPU_ONLY: a DEVICE_LOCAL type costs 0 and a HOST_VISIBLE-only
      // type costs 1.
      int cost = __builtin_popcount(preferred & ~flags);
      scored.emplace_back(cost, i);
    }
    // stable_sort keeps types of equal cost in index order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> types;
    for (auto& s : scored) types.push_back(s.second);
    return types;
  }

  // A request goes to its own device memory when the create info asks for it or when it is more
  // than half the preferred block size. Example: with 256 MiB blocks, 200 MiB is dedicated and 100
  // MiB is placed in a block.
  VkResult allocateFromType(uint32_t type, ResourceKind kind, const VkMemoryRequirements& req,
                            const VmaAllocationCreateInfo& info, Allocation*& out) {
    const bool withinBudget = info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    const VkDeviceSize preferred = preferredBlockSize(type);
    const bool dedicatedRequest = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                                  req.size > preferred / 2;
    auto alloc = std::make_unique<Allocation>();
    alloc->memoryType = type;
    alloc->size = req.size;

    std::lock_guard lock(mutex);
    if (!dedicatedRequest) {
      auto& list = blocks[type];
      for (auto& block : list) {
        // Blocks of the other resource kind are never used.
        if (block->kind != kind || block->freeBytes < req.size) continue;
        if (block->take(req.size, req.alignment, *alloc)) {
          alloc->block = block.get();
          break;
        }
      }
      if (!alloc->block && !(info.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT)) {
        // New block: start small and double with every block of this type, up to the preferred
        // size; halve again (never below the request) when the budget or the device says no.
        int existing = static_cast<int>(list.size());
        // existing counts every block of this memory type, whatever its kind. Example with 256 MiB
        // preferred: the first block is 32 MiB, then 64, then 128, then 256 from the fourth on.
        VkDeviceSize size = preferred >> std::max(0, kNewBlockSizeShift - existing);
        // A request larger than the computed size gets a block of exactly its size.
        size = std::max(size, req.size);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // Each failure halves the size until half would no longer hold the request. Example: a 10
        // MiB request tries 64, 32 and 16 MiB, then stops because 8 < 10.
        while (true) {
          result = allocateDeviceMemory(type, size, withinBudget, memory);
          if (result == VK_SUCCESS || result == VK_ERROR_TOO_MANY_OBJECTS) break;
          if (size / 2 < req.size) break;
          size /= 2;
        }
        void* mapped = nullptr;
        if (result == VK_SUCCESS) result = mapWhole(type, memory, size, mapped);
        if (result == VK_SUCCESS) {
          auto block = std::make_unique<Block>();
          block->id = nextBlockId++;
          block->memoryType = type;
          block->kind = kind;
          block->memory = memory;
          block->size = size;
          block->freeBytes = size;
          block->addFree(0, size);
          block->mapped = mapped;
          // This cannot fail: offset 0 needs no padding and size is at least req.size.
          block->take(req.size, req.alignment, *alloc);
          alloc->block = block.get();
          list.push_back(std::move(block));
        } else {
          // Out of memory, the device's allocation count used up, or memory the host cannot
          // map: a dedicated allocation cannot help either.
          return result;
        }
      }
      // Reached only with NEVER_ALLOCATE set and no existing block able to hold the request.
      if (!alloc->block) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      alloc->block->used.emplace(alloc->offset, alloc.get());
    } else {
      // With NEVER_ALLOCATE a dedicated request has nowhere to go, since it would always need new
      // device memory.
      if (info.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      VkResult result = allocateDeviceMemory(type, req.size, withinBudget, alloc->dedicated);
      if (result == VK_SUCCESS) {
        result = mapWhole(type, alloc->dedicated, req.size, alloc->dedicatedMapped);
      }
      if (result != VK_SUCCESS) return result;
      // rangeStart stays 0, so a dedicated allocation covers its memory from the start.
      alloc->offset = 0;
      alloc->rangeSize = req.size;
      dedicated[type].push_back(alloc.get());
    }
    // Counts the requested size, so allocationBytes leaves out padding and unused block space.
    heaps[heapOf(type)].allocationBytes += req.size;
    alloc->persistentlyMapped = info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT;
    // From here the handle owns the Allocation until free deletes it; every earlier return lets
    // unique_ptr delete it.
    out = alloc.release();
    return VK_SUCCESS;
  }

  // Tries the candidate types cheapest first and returns the last failure when none succeeds; no
  // candidate at all gives VK_ERROR_FEATURE_NOT_PRESENT.
  VkResult allocate(const VkMemoryRequirements& req, ResourceKind kind,
                    const VmaAllocationCreateInfo& info, Allocation*& out) {
    std::vector<uint32_t> types = candidateTypes(req.memoryTypeBits, info);
    if (types.empty()) return VK_ERROR_FEATURE_NOT_PRESENT;
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (uint32_t type : types) {
      result = allocateFromType(type, kind, req, info, out);
      if (result == VK_SUCCESS) return result;
    }
    return result;
  }

  // A null allocation is ignored. The Allocation is deleted after the mutex is released.
  void free(Allocation* alloc) {
    if (!alloc) return;
    {
      std::lock_guard lock(mutex);
      heaps[heapOf(alloc->memoryType)].allocationBytes -= alloc->size;
      if (alloc->block) {
        Block* block = alloc->block;
        // The key is the aligned offset; the range handed back starts at rangeStart, so the
        // padding is freed as well.
        block->used.erase(alloc->offset);
        block->give(alloc->rangeStart, alloc->rangeSize);
        // An empty block is kept while it is the only one of its type and kind, so that a
        // steady create-and-destroy pattern does not reallocate device memory every time.
        if (block->used.empty()) {
          auto& list = blocks[alloc->memoryType];
          int sameKind = 0;
          for (auto& b : list) sameKind += b->kind == block->kind;
          if (sameKind > 1) {
            if (block->mapped) vk.vkUnmapMemory(device, block->memory);
            freeDeviceMemory(block->memoryType, block->memory, block->size);
            // Erasing the unique_ptr deletes the Block, so `block` must not be used after this.
            list.erase(std::find_if(list.begin(), list.end(),
                                    [&](const auto& b) { return b.get() == block; }));
          }
        }
      } else {
        auto& list = dedicated[alloc->memoryType];
        list.erase(std::find(list.begin(), list.end(), alloc));
        if (alloc->dedicatedMapped) vk.vkUnmapMemory(device, alloc->dedicated);
        freeDeviceMemory(alloc->memoryType, alloc->dedicated, alloc->size);
      }
    }
    delete alloc;
  }

  VkDeviceMemory memoryOf(const Allocation* alloc) const {
    return alloc->block ? alloc->block->memory : alloc->dedicated;
  }
  // Base of the whole-memory mapping plus the allocation's offset; null when the memory is not
  // host-visible.
  void* hostAddressOf(const Allocation* alloc) const {
    void* base = alloc->block ? alloc->block->mapped : alloc->dedicatedMapped;
    return base ? static_cast<char*>(base) + alloc->offset : nullptr;
  }

  // pMappedData is reported only when MAPPED_BIT was asked for, even if the memory is mapped
  // anyway; size is the requested size, not rangeSize.
  void fillInfo(const Allocation* alloc, VmaAllocationInfo* info) const {
    if (!info) return;
    info->memoryType = alloc->memoryType;
    info->deviceMemory = memoryOf(alloc);
    info->offset = alloc->offset;
    info->size = alloc->size;
    info->pMappedData = alloc->persistentlyMapped ? hostAddressOf(alloc) : nullptr;
  }

  std::string statsJson(bool detailed);
};

namespace {

// A VmaAllocation handle is the Allocation pointer itself.
Allocation* asAllocation(VmaAllocation a) { return reinterpret_cast<Allocation*>(a); }
VmaAllocation asHandle(Allocation* a) { return reinterpret_cast<VmaAllocation>(a); }

// Example: DEVICE_LOCAL | HOST_VISIBLE gives ["DEVICE_LOCAL", "HOST_VISIBLE"]; flags with none of
// these bits give [].
std::string propertyFlagsJson(VkMemoryPropertyFlags flags) {
  static const std::pair<VkMemoryPropertyFlags, const char*> names[] = {
      {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "DEVICE_LOCAL"},
      {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, "HOST_VISIBLE"},
      {VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, "HOST_COHERENT"},
      {VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "HOST_CACHED"},
      {VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, "LAZILY_ALLOCATED"},
      {VK_MEMORY_PROPERTY_PROTECTED_BIT, "PROTECTED"},
  };
  std::string out = "[";
  bool first = true;
  for (auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    out += first ? "\"" : ", \"";
    out += name;
    out += "\"";
    first = false;
  }
  return out + "]";
}

struct Totals {
  uint64_t blockCount = 0, blockBytes = 0, allocationCount = 0, allocationBytes = 0;
  uint64_t unusedRangeCount = 0, unusedBytes = 0;
  void add(const Totals& o) {
    blockCount += o.blockCount;
    blockBytes += o.blockBytes;
    allocationCount += o.allocationCount;
    allocationBytes += o.allocationBytes;
    unusedRangeCount += o.unusedRangeCount;
    unusedBytes += o.unusedBytes;
  }
  // Doubled braces are literal braces in fmt's format string.
  std::string json() const {
    return fmt::format(
        "{{\"BlockCount\": {}, \"BlockBytes\": {}, \"AllocationCount\": {}, "
        "\"AllocationBytes\": {}, \"UnusedRangeCount\": {}, \"UnusedBytes\": {}}}",
        blockCount, blockBytes, allocationCount, allocationBytes, unusedRangeCount, unusedBytes);
  }
};

}  // namespace

// Holds the mutex for the whole build, so the numbers form one consistent snapshot; budgetOf is
// called under it as it requires. Each dedicated allocation counts as one block with no unused
// range, and a heap's stats are the sum of its memory types.
std::string VmaAllocator_T::statsJson(bool detailed) {
  std::lock_guard lock(mutex);
  Totals total;
  Totals perType[VK_MAX_MEMORY_TYPES];
  for (uint32_t t = 0; t < memoryProperties.memoryTypeCount; ++t) {
    for (auto& block : blocks[t]) {
      perType[t].blockCount++;
      perType[t].blockBytes += block->size;
      perType[t].allocationCount += block->used.size();
      for (auto& [offset, a] : block->used) perType[t].allocationBytes += a->size;
      perType[t].unusedRangeCount += block->freeByOffset.size();
      perType[t].unusedBytes += block->freeBytes;
    }
    for (Allocation* a : dedicated[t]) {
      perType[t].blockCount++;
      perType[t].blockBytes += a->size;
      perType[t].allocationCount++;
      perType[t].allocationBytes += a->size;
    }
    total.add(perType[t]);
  }

  std::string out = "{\n  \"General\": {\"DeviceMemoryAllocationCount\": " +
                    std::to_string(deviceMemoryCount) +
                    ", \"MaxMemoryAllocationCount\": " + std::to_string(maxMemoryAllocationCount) +
                    ", \"MemoryBudgetExtension\": " + (budgetExtension ? "true" : "false") +
                    ", \"FrameIndex\": " + std::to_string(frameIndex.load()) + "},\n";
  out += "  \"Total\": " + total.json() + ",\n  \"MemoryInfo\": {";
  for (uint32_t h = 0; h < memoryProperties.memoryHeapCount; ++h) {
    VmaBudget b = budgetOf(h);
    Totals heapTotals;
    // Every heap but the first is preceded by a comma, which keeps the JSON valid.
    out += fmt::format("{}\n    \"Heap {}\": {{\n      \"Flags\": {},\n      \"Size\": {},\n",
                       h ? "," : "", h,
                       (memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                           ? "[\"DEVICE_LOCAL\"]"
                           : "[]",
                       memoryProperties.memoryHeaps[h].size);
    out += fmt::format(
        "      \"Budget\": {{\"BlockBytes\": {}, \"AllocationBytes\": {}, \"Usage\": {}, "
        "\"Budget\": {}}},\n      \"MemoryPools\": {{",
        b.blockBytes, b.allocationBytes, b.usage, b.budget);
    bool firstType = true;
    for (uint32_t t = 0; t < memoryProperties.memoryTypeCount; ++t) {
      if (heapOf(t) != h) continue;
      heapTotals.add(perType[t]);
      out += fmt::format("{}\n        \"Type {}\": {{\"Flags\": {}, \"Stats\": {}", firstType ? "" : ",",
                         t, propertyFlagsJson(memoryProperties.memoryTypes[t].propertyFlags),
                         perType[t].json());
      firstType = false;
      if (detailed) {
        out += ",\n          \"Blocks\": [";
        bool firstBlock = true;
        for (auto& block : blocks[t]) {
          out += fmt::format("{}\n            {{\"Id\": {}, \"Kind\": \"{}\", \"TotalBytes\": {}, "
                             "\"UnusedBytes\": {}, \"Suballocations\": [",
                             firstBlock ? "" : ",", block->id,
                             block->kind == ResourceKind::Linear ? "Linear" : "Optimal",
                             block->size, block->freeBytes);
          firstBlock = false;
          // Used and free ranges in address order.
          std::map<VkDeviceSize, std::string> ranges;
          for (auto& [offset, a] : block->used)
            ranges[a->rangeStart] = fmt::format("{{\"Offset\": {}, \"Type\": \"{}\", \"Size\": {}}}",
                                                a->offset, a->isImage ? "IMAGE" : "BUFFER", a->size);
          for (auto& [offset, size] : block->freeByOffset)
            ranges[offset] =
                fmt::format("{{\"Offset\": {}, \"Type\": \"FREE\", \"Size\": {}}}", offset, size);
          bool firstRange = true;
          for (auto& [offset, text] : ranges) {
            out += (firstRange ? "" : ", ") + text;
            firstRange = false;
          }
          out += "]}";
        }
        out += "],\n          \"DedicatedAllocations\": [";
        bool firstDedicated = true;
        for (Allocation* a : dedicated[t]) {
          out += fmt::format("{}{{\"Type\": \"{}\", \"Size\": {}}}", firstDedicated ? "" : ", ",
                             a->isImage ? "IMAGE" : "BUFFER", a->size);
          firstDedicated = false;
        }
        out += "]";
      }
      out += "}";
    }
    out += "\n      },\n      \"Stats\": " + heapTotals.json() + "\n    }";
  }
  out += "\n  }\n}\n";
  return out;
}

// device and physicalDevice are required; the instance is only stored. The caller's function table
// is copied, and each entry it leaves null falls back to the statically linked function.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator) {
  if (!pCreateInfo || !pAllocator || !pCreateInfo->device || !pCreateInfo->physicalDevice)
    return VK_ERROR_INITIALIZATION_FAILED;
  auto allocator = std::make_unique<VmaAllocator_T>();
  allocator->physicalDevice = pCreateInfo->physicalDevice;
  allocator->device = pCreateInfo->device;
  allocator->instance = pCreateInfo->instance;
  allocator->callbacks = pCreateInfo->pAllocationCallbacks;
  if (pCreateInfo->pDeviceMemoryCallbacks) allocator->memoryCallbacks = *pCreateInfo->pDeviceMemoryCallbacks;
  VmaVulkanFunctions& vk = allocator->vk;
  if (pCreateInfo->pVulkanFunctions) vk = *pCreateInfo->pVulkanFunctions;
  auto orLoader = [](auto& function, auto loaderFunction) {
    if (!function) function = loaderFunction;
  };
  orLoader(vk.vkGetPhysicalDeviceProperties, &vkGetPhysicalDeviceProperties);
  orLoader(vk.vkGetPhysicalDeviceMemoryProperties, &vkGetPhysicalDeviceMemoryProperties);
  orLoader(vk.vkAllocateMemory, &vkAllocateMemory);
  orLoader(vk.vkFreeMemory, &vkFreeMemory);
  orLoader(vk.vkMapMemory, &vkMapMemory);
  orLoader(vk.vkUnmapMemory, &vkUnmapMemory);
  orLoader(vk.vkBindBufferMemory, &vkBindBufferMemory);
  orLoader(vk.vkBindImageMemory, &vkBindImageMemory);
  orLoader(vk.vkGetBufferMemoryRequirements, &vkGetBufferMemoryRequirements);
  orLoader(vk.vkGetImageMemoryRequirements, &vkGetImageMemoryRequirements);
  orLoader(vk.vkCreateBuffer, &vkCreateBuffer);
  orLoader(vk.vkDestroyBuffer, &vkDestroyBuffer);
  orLoader(vk.vkCreateImage, &vkCreateImage);
  orLoader(vk.vkDestroyImage, &vkDestroyImage);
  // The KHR entry point falls back to the core vkGetPhysicalDeviceMemoryProperties2.
  orLoader(vk.vkGetPhysicalDeviceMemoryProperties2KHR, &vkGetPhysicalDeviceMemoryProperties2);
  allocator->budgetExtension = pCreateInfo->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  // Zero keeps the 256 MiB default.
  if (pCreateInfo->preferredLargeHeapBlockSize)
    allocator->preferredLargeHeapBlockSize = pCreateInfo->preferredLargeHeapBlockSize;
  // Memory and device properties must be read before fetchBudget, which uses the heap count and
  // the heap sizes.
  vk.vkGetPhysicalDeviceMemoryProperties(allocator->physicalDevice, &allocator->memoryProperties);
  VkPhysicalDeviceProperties props;
  vk.vkGetPhysicalDeviceProperties(allocator->physicalDevice, &props);
  allocator->maxMemoryAllocationCount = props.limits.maxMemoryAllocationCount;
  allocator->fetchBudget();
  *pAllocator = allocator.release();
  return VK_SUCCESS;
}

// Frees every block and dedicated allocation without taking the mutex, so no other thread may use
// the allocator now; every handle it gave out dangles afterwards. pfnFree is still told of each
// device memory freed.
void vmaDestroyAllocator(VmaAllocator allocator) {
  if (!allocator) return;
  for (uint32_t t = 0; t < VK_MAX_MEMORY_TYPES; ++t) {
    for (auto& block : allocator->blocks[t]) {
      for (auto& [offset, a] : block->used) delete a;
      if (block->mapped) allocator->vk.vkUnmapMemory(allocator->device, block->memory);
      allocator->freeDeviceMemory(t, block->memory, block->size);
    }
    for (Allocation* a : allocator->dedicated[t]) {
      if (a->dedicatedMapped) allocator->vk.vkUnmapMemory(allocator->device, a->dedicated);
      allocator->freeDeviceMemory(t, a->dedicated, a->size);
      delete a;
    }
  }
  delete allocator;
}

// Outputs are nulled first, so any failure leaves null handles. Steps: create the buffer, query
// its requirements, allocate, bind. A failed bind frees the allocation, and any failure destroys
// the buffer. pAllocationInfo may be null.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
  if (!allocator || !pBufferCreateInfo || !pAllocationCreateInfo || !pBuffer || !pAllocation)
    return VK_ERROR_INITIALIZATION_FAILED;
  *pBuffer = VK_NULL_HANDLE;
  *pAllocation = VK_NULL_HANDLE;
  // A zero-size buffer is refused before any Vulkan call.
  if (pBufferCreateInfo->size == 0) return VK_ERROR_INITIALIZATION_FAILED;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkResult result =
      allocator->vk.vkCreateBuffer(allocator->device, pBufferCreateInfo, allocator->callbacks, &buffer);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements req;
  allocator->vk.vkGetBufferMemoryRequirements(allocator->device, buffer, &req);
  Allocation* alloc = nullptr;
  result = allocator->allocate(req, ResourceKind::Linear, *pAllocationCreateInfo, alloc);
  if (result == VK_SUCCESS) {
    result = allocator->vk.vkBindBufferMemory(allocator->device, buffer, allocator->memoryOf(alloc),
                                              alloc->offset);
    if (result != VK_SUCCESS) allocator->free(alloc);
  }
  if (result != VK_SUCCESS) {
    allocator->vk.vkDestroyBuffer(allocator->device, buffer, allocator->callbacks);
    return result;
  }
  *pBuffer = buffer;
  *pAllocation = asHandle(alloc);
  allocator->fillInfo(alloc, pAllocationInfo);
  return VK_SUCCESS;
}

// Either handle may be null; a null allocation is ignored by free.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
  if (!allocator) return;
  if (buffer) allocator->vk.vkDestroyBuffer(allocator->device, buffer, allocator->callbacks);
  allocator->free(asAllocation(allocation));
}

// Follows the same steps as vmaCreateBuffer. Linear-tiled images share blocks with buffers; every
// other tiling uses Optimal blocks.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
  if (!allocator || !pImageCreateInfo || !pAllocationCreateInfo || !pImage || !pAllocation)
    return VK_ERROR_INITIALIZATION_FAILED;
  *pImage = VK_NULL_HANDLE;
  *pAllocation = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkResult result =
      allocator->vk.vkCreateImage(allocator->device, pImageCreateInfo, allocator->callbacks, &image);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements req;
  allocator->vk.vkGetImageMemoryRequirements(allocator->device, image, &req);
  ResourceKind kind = pImageCreateInfo->tiling == VK_IMAGE_TILING_LINEAR ? ResourceKind::Linear
                                                                          : ResourceKind::Optimal;
  Allocation* alloc = nullptr;
  result = allocator->allocate(req, kind, *pAllocationCreateInfo, alloc);
  // A lazily allocated preference that the device cannot meet falls back to ordinary memory.
  if (result != VK_SUCCESS && pAllocationCreateInfo->usage == VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED) {
    VmaAllocationCreateInfo fallback = *pAllocationCreateInfo;
    fallback.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    result = allocator->allocate(req, kind, fallback, alloc);
  }
  if (result == VK_SUCCESS) {
    // Set before the bind, so an image allocation freed on a failed bind is never labelled as a
    // buffer.
    alloc->isImage = true;
    result = allocator->vk.vkBindImageMemory(allocator->device, image, allocator->memoryOf(alloc),
                                             alloc->offset);
    if (result != VK_SUCCESS) allocator->free(alloc);
  }
  if (result != VK_SUCCESS) {
    allocator->vk.vkDestroyImage(allocator->device, image, allocator->callbacks);
    return result;
  }
  *pImage = image;
  *pAllocation = asHandle(alloc);
  allocator->fillInfo(alloc, pAllocationInfo);
  return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
  if (!allocator) return;
  if (image) allocator->vk.vkDestroyImage(allocator->device, image, allocator->callbacks);
  allocator->free(asAllocation(allocation));
}

// No vkMapMemory happens here: the pointer comes from the mapping made when the memory was
// allocated, and memory that is not host-visible fails. The address is read before the mutex is
// taken; only the count is guarded.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** ppData) {
  if (!allocator || !allocation || !ppData) return VK_ERROR_MEMORY_MAP_FAILED;
  Allocation* alloc = asAllocation(allocation);
  void* address = allocator->hostAddressOf(alloc);
  if (!address) {
    *ppData = nullptr;
    return VK_ERROR_MEMORY_MAP_FAILED;
  }
  std::lock_guard lock(allocator->mutex);
  ++alloc->mapCount;
  *ppData = address;
  return VK_SUCCESS;
}

// Only lowers the count, never below zero; the memory stays mapped until its block or dedicated
// memory is freed.
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation) {
  if (!allocator || !allocation) return;
  std::lock_guard lock(allocator->mutex);
  Allocation* alloc = asAllocation(allocation);
  if (alloc->mapCount > 0) --alloc->mapCount;
}

// Budgets from the driver are refreshed only here and in vmaCreateAllocator.
void vmaSetCurrentFrameIndex(VmaAllocator allocator, uint32_t frameIndex) {
  if (!allocator) return;
  allocator->frameIndex = frameIndex;
  allocator->fetchBudget();
}

// The index is checked against VK_MAX_MEMORY_HEAPS, not the device's heap count. The limit applies
// to later device memory allocations and caps the reported budget; memory already held is kept.
void vmaSetHeapSizeLimit(VmaAllocator allocator, uint32_t heap, VkDeviceSize limit) {
  if (!allocator || heap >= VK_MAX_MEMORY_HEAPS) return;
  std::lock_guard lock(allocator->mutex);
  allocator->heaps[heap].sizeLimit = limit;
}

// pBudget must have room for one entry per memory heap of the device.
void vmaGetBudget(VmaAllocator allocator, VmaBudget* pBudget) {
  if (!allocator || !pBudget) return;
  std::lock_guard lock(allocator->mutex);
  for (uint32_t h = 0; h < allocator->memoryProperties.memoryHeapCount; ++h)
    pBudget[h] = allocator->budgetOf(h);
}

// The output is nulled even when there is no allocator. The text is allocated with new[], so it
// must be released through vmaFreeStatsString.
void vmaBuildStatsString(VmaAllocator allocator, char** ppStatsString, VkBool32 detailedMap) {
  if (!ppStatsString) return;
  *ppStatsString = nullptr;
  if (!allocator) return;
  std::string json = allocator->statsJson(detailedMap == VK_TRUE);
  char* text = new char[json.size() + 1];
  std::memcpy(text, json.c_str(), json.size() + 1);
  *ppStatsString = text;
}

// delete[] of a null pointer does nothing, so a null string may be passed.
void vmaFreeStatsString(VmaAllocator, char* pStatsString) { delete[] pStatsString; }
