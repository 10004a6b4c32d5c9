#pragma once
// Buffers released by any thread are destroyed here, on a thread of their own, once the frames
// that may still read them have passed.

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadSafeQueue.h"
#include "render/GpuResources.h"

struct MemoryThreadBatch {
  bool stop = false;
  std::vector<VMABuffer> buffers;
  int32_t framesLeft = 0;
  // Set once every batch queued before this one has been counted and what ran out destroyed.
  std::shared_ptr<std::promise<void>> passed;
};

// Watches GPU objects being destroyed by the deferred release (diagnostics and tests). The
// functions run on the destroying thread; they must be cheap and thread-safe.
struct ReleaseObserver {
  std::function<void(VkBuffer)> bufferDestroyed;
  std::function<void(VkImage)> imageDestroyed;
};
// Installs (or with null removes) the observer; it must outlive its installation.
void setReleaseObserver(const ReleaseObserver* observer);
const ReleaseObserver* currentReleaseObserver();

class MemoryThread {
 public:
  // Starts the thread; throws std::system_error when no thread can be started.
  MemoryThread(ThreadSafeQueue<MemoryThreadBatch>& queue, VmaAllocator allocator,
               std::string logPath);
  // Sends a stop batch and waits for the thread (pending buffers are not destroyed).
  ~MemoryThread();
  MemoryThread(const MemoryThread&) = delete;
  MemoryThread& operator=(const MemoryThread&) = delete;

 private:
  struct PendingBatch {
    std::vector<VMABuffer> buffers;
    int32_t framesLeft;
  };
  void memoryThreadMain();

  VmaAllocator allocator;
  std::thread thread;
  ThreadSafeQueue<MemoryThreadBatch>& queue;
  std::string logPath;
  std::list<PendingBatch> pending;
};
