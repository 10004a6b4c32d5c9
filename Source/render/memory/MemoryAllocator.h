#pragma once
// Vulkan device-memory allocator of the renderer.
//
// The interface is the part of the Vulkan Memory Allocator's C interface that the renderer uses,
// with the same names and meanings, so that the real library could take its place: buffers and
// images with their memory, persistent mapping, the frame index, per-heap budgets and a JSON
// statistics string. Memory is sub-allocated from large device-memory blocks (one
// vkAllocateMemory per buffer does not survive tens of thousands of uniform buffers), large
// requests get memory of their own, and the device's maxMemoryAllocationCount is never exceeded.
// Every function is thread-safe.
//
// Host-visible memory is always host-coherent here: a usage or flag that needs the host to see the
// memory (CPU_ONLY, CPU_TO_GPU, GPU_TO_CPU, MAPPED_BIT, HOST_VISIBLE in requiredFlags) also
// requires HOST_COHERENT (every device has such a type), so writes through a mapping never need a
// flush. Host-visible memory is mapped when it is allocated; a vkMapMemory that fails makes the
// allocation fail (an "ERROR:" line and the error result), never succeed without an address.
// Optimal-tiling images never share a block with buffers or linear images, so
// bufferImageGranularity never has to be respected between neighbours.

#include <vulkan/vulkan.h>

#include <cstdint>

VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)

enum VmaMemoryUsage {
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  // Device-local, not necessarily visible to the host.
  VMA_MEMORY_USAGE_GPU_ONLY = 1,
  // Host-visible and coherent (staging).
  VMA_MEMORY_USAGE_CPU_ONLY = 2,
  // Host-visible, preferably device-local (data the host writes every frame).
  VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
  // Host-visible, preferably cached (read-back).
  VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
  VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED = 6,
};

enum VmaAllocatorCreateFlagBits : uint32_t {
  VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x00000001,
  // The device has VK_EXT_memory_budget enabled: budgets are read from the device.
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
};
typedef VkFlags VmaAllocatorCreateFlags;

enum VmaAllocationCreateFlagBits : uint32_t {
  // Memory of its own instead of a range of a shared block.
  VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
  // Only existing blocks may be used.
  VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT = 0x00000002,
  // Persistently mapped: VmaAllocationInfo::pMappedData holds the address.
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
  // Refuse (VK_ERROR_OUT_OF_DEVICE_MEMORY) instead of exceeding the heap's budget.
  VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x00000100,
};
typedef VkFlags VmaAllocationCreateFlags;

typedef void(VKAPI_PTR* PFN_vmaAllocateDeviceMemoryFunction)(VmaAllocator allocator,
                                                              uint32_t memoryType,
                                                              VkDeviceMemory memory,
                                                              VkDeviceSize size, void* pUserData);
typedef void(VKAPI_PTR* PFN_vmaFreeDeviceMemoryFunction)(VmaAllocator allocator,
                                                          uint32_t memoryType,
                                                          VkDeviceMemory memory, VkDeviceSize size,
                                                          void* pUserData);

// Informative callbacks around every vkAllocateMemory and vkFreeMemory the allocator makes.
struct VmaDeviceMemoryCallbacks {
  PFN_vmaAllocateDeviceMemoryFunction pfnAllocate = nullptr;
  PFN_vmaFreeDeviceMemoryFunction pfnFree = nullptr;
  void* pUserData = nullptr;
};

// The Vulkan functions the allocator calls. A null member means the loader's own function; the
// renderer passes none. Tests hand in made-up device properties and failing calls this way.
struct VmaVulkanFunctions {
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkAllocateMemory vkAllocateMemory = nullptr;
  PFN_vkFreeMemory vkFreeMemory = nullptr;
  PFN_vkMapMemory vkMapMemory = nullptr;
  PFN_vkUnmapMemory vkUnmapMemory = nullptr;
  PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
  PFN_vkBindImageMemory vkBindImageMemory = nullptr;
  PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
  PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
  PFN_vkCreateBuffer vkCreateBuffer = nullptr;
  PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
  PFN_vkCreateImage vkCreateImage = nullptr;
  PFN_vkDestroyImage vkDestroyImage = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties2KHR vkGetPhysicalDeviceMemoryProperties2KHR = nullptr;
};

struct VmaAllocatorCreateInfo {
  VmaAllocatorCreateFlags flags = 0;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // Size of the shared blocks of heaps above 1 GiB; 0 means 256 MiB.
  VkDeviceSize preferredLargeHeapBlockSize = 0;
  const VkAllocationCallbacks* pAllocationCallbacks = nullptr;
  const VmaDeviceMemoryCallbacks* pDeviceMemoryCallbacks = nullptr;
  const VmaVulkanFunctions* pVulkanFunctions = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  uint32_t vulkanApiVersion = VK_API_VERSION_1_0;
};

struct VmaAllocationCreateInfo {
  VmaAllocationCreateFlags flags = 0;
  VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
  VkMemoryPropertyFlags requiredFlags = 0;
  VkMemoryPropertyFlags preferredFlags = 0;
  // Memory types allowed (0: all).
  uint32_t memoryTypeBits = 0;
};

struct VmaAllocationInfo {
  uint32_t memoryType = 0;
  VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  // Host address of the allocation while it is persistently mapped, else null.
  void* pMappedData = nullptr;
};

// Budget of one memory heap, in bytes.
struct VmaBudget {
  // Device memory allocated by this allocator (blocks and dedicated memory).
  VkDeviceSize blockBytes = 0;
  // Bytes of live allocations (always at most blockBytes).
  VkDeviceSize allocationBytes = 0;
  // Estimated use of the heap by this process (read from the device with the budget extension).
  VkDeviceSize usage = 0;
  // Bytes this process may use (80% of the heap without the budget extension).
  VkDeviceSize budget = 0;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
// Frees the allocator's blocks; every allocation must have been destroyed before.
void vmaDestroyAllocator(VmaAllocator allocator);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

// Maps the allocation (reference-counted per allocation); fails for memory the host cannot see.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** ppData);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);

// Frame index of the caller; with the budget extension the budgets are read again here.
void vmaSetCurrentFrameIndex(VmaAllocator allocator, uint32_t frameIndex);
// The most device memory the allocator may take from one heap (VK_WHOLE_SIZE, the default: no
// limit but the device's and the budget's). A request that would take the heap's memory beyond it
// fails with VK_ERROR_OUT_OF_DEVICE_MEMORY, with or without WITHIN_BUDGET, and the heap's budget
// is at most the limit. What the real library takes at creation (pHeapSizeLimit) may be set here
// on a running renderer: tests play a device that has run out of memory with it.
void vmaSetHeapSizeLimit(VmaAllocator allocator, uint32_t heap, VkDeviceSize limit);
// Fills one entry per memory heap of the device (pBudget must hold VK_MAX_MEMORY_HEAPS entries
// or at least the device's heap count).
void vmaGetBudget(VmaAllocator allocator, VmaBudget* pBudget);

// JSON text of the allocator's statistics; with detailedMap, every block and its ranges.
// Free it with vmaFreeStatsString.
void vmaBuildStatsString(VmaAllocator allocator, char** ppStatsString, VkBool32 detailedMap);
void vmaFreeStatsString(VmaAllocator allocator, char* pStatsString);
