/*
 * Destroys released buffers on a thread of their own. The loop pops batches from the shared queue
 * in order and adds each batch's buffers to the pending list. It then counts every pending group
 * down by one and frees any group that reaches zero. A stop batch ends the loop and leaves pending
 * buffers undestroyed; a marker batch fulfils its promise without counting.
 */
#include "render/MemoryThread.h"

#include <atomic>

#include "foundation/Log.h"
#include "platform/EngineThread.h"

namespace {
// Atomic, so any thread can install or remove the observer while the memory thread reads it.
std::atomic<const ReleaseObserver*> releaseObserver{nullptr};
}

void setReleaseObserver(const ReleaseObserver* observer) { releaseObserver = observer; }
const ReleaseObserver* currentReleaseObserver() { return releaseObserver.load(); }

MemoryThread::MemoryThread(ThreadSafeQueue<MemoryThreadBatch>& queue_, VmaAllocator allocator_,
                           std::string logPath_)
    : allocator(allocator_), queue(queue_), logPath(std::move(logPath_)) {
  thread = platform::startEngineThread(&MemoryThread::memoryThreadMain, this);
}

MemoryThread::~MemoryThread() {
  if (thread.joinable()) {
    MemoryThreadBatch stop;
    stop.stop = true;
    queue.push(stop);
    thread.join();
  }
}

void MemoryThread::memoryThreadMain() {
  openThreadLog(logPath);
  while (true) {
    MemoryThreadBatch batch;
    queue.pop(batch);
    if (batch.stop) return;
    // A marker counts no present: everything queued before it has been handled.
    if (batch.passed) {
      batch.passed->set_value();
      continue;
    }
    // A batch without buffers adds nothing, yet it still counts every pending group down below.
    if (!batch.buffers.empty()) pending.push_back({std::move(batch.buffers), batch.framesLeft});
    const ReleaseObserver* observer = currentReleaseObserver();
    for (auto it = pending.begin(); it != pending.end();) {
      // The countdown includes the group just added: framesLeft 2 becomes 1 now and 0 at the next
      // counting batch, which frees it; 1 or less is freed on arrival.
      if (--it->framesLeft <= 0) {
        for (const VMABuffer& b : it->buffers) {
          vmaDestroyBuffer(allocator, b.buffer, b.allocation);
          if (observer && observer->bufferDestroyed) observer->bufferDestroyed(b.buffer);
        }
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
}
