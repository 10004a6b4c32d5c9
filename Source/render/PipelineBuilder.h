#pragma once
// The thread that makes graphics pipelines' objects while the main thread goes on (see
// GraphicsPipeline).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class GraphicsPipeline;

// Makes queued pipelines' objects on one thread of its own (below normal priority), in the order
// they were queued: the thread starts when a pipeline is queued and ends when it finds the queue
// empty. The Vulkan context owns one: a queued pipeline is described with a render pass, so the
// context makes whatever is still queued before any render pass is destroyed
// (VulkanContext::finishQueuedPipelines), and a pipeline destroyed while queued takes itself off
// the queue first. stop() leaves what is still queued unmade (its owner destroys it) and joins the
// thread. Queue, take and wait may come from any thread; the mutex guards the queue and the
// pipeline being made.
class PipelineBuilder {
 public:
  PipelineBuilder() = default;
  ~PipelineBuilder();
  PipelineBuilder(const PipelineBuilder&) = delete;
  PipelineBuilder& operator=(const PipelineBuilder&) = delete;

  // Queues the pipeline's object to be made on the builder's thread.
  void queue(GraphicsPipeline* pipeline);
  // Until the pipeline's object is made: made here when it is still queued, waited for while the
  // builder's thread makes it. After stop(), a pipeline that was never made is made here.
  void finish(GraphicsPipeline* pipeline);
  // Takes the pipeline off the queue unmade, or waits while the thread makes it (its owner is
  // about to destroy it).
  void forget(GraphicsPipeline* pipeline);
  // Makes every queued pipeline here and waits for the one the thread is making: what must come
  // first when something a queued pipeline was described with (its render pass) is to go.
  void finishAll();
  // Leaves the queued pipelines unmade and joins the thread. Called by the destructor.
  void stop();
  // Pipelines queued and not yet taken by the thread.
  size_t queuedCount();

 private:
  void run();
  // True when `pipeline` was queued and has now been taken off the queue (the mutex held).
  bool takeQueued(GraphicsPipeline* pipeline);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<GraphicsPipeline*> pending;
  GraphicsPipeline* inProgress = nullptr;
  bool stopping = false;
  bool threadRunning = false;
  std::thread thread;
};
