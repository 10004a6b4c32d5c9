#pragma once
// A stand-in for the client logic thread's object manager in the game-object renderer's tests: a
// thread of its own that builds render batches over real GPU buffers, uploaded through the
// context's background transfers as the logic thread uploads them: object meshes as StaticBuffer,
// instance streams as DynamicBuffer "game object instance:<group>-<model>". A batch is pushed
// onto the renderer's queue only once its upload has been acknowledged, so the main thread must
// keep running frames (beginFrame submits the uploads) until `waitPushed` sees it.
//
// Threads: construction, produce, waitPushed and destruction on the main thread; the build
// functions run on the producer thread. The destructor stops the thread; buffers it made are
// released by the batches that name them (releaseAll) or at destruction, through the deferred
// release.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOM.h"
#include "logic/ClientGOMRenderData.h"
#include "render/AsyncTransfers.h"
#include "render/DynamicResources.h"
#include "render/GpuResources.h"
#include "render/ObjectVertices.h"

class Model;
class VulkanContext;

namespace scene_test {

// What a build function may upload; everything is recorded into the producer's transfer buffer.
class BatchUploads {
 public:
  // An object mesh (StaticBuffer "<name>"), kept by the producer until released.
  StaticBufferBinding mesh(const std::vector<ObjectVertex>& vertices, const std::string& name);
  StaticBufferBinding decalMesh(const std::vector<ObjectDecalVertex>& vertices, const std::string& name);
  StaticBufferBinding bonedMesh(const std::vector<ObjectBonedVertex>& vertices, const std::string& name);
  // The instance stream of (group, model) rewritten with `records`.
  InstanceBufferBinding instances(int group, uint32_t model, const std::vector<ObjectInstanceRecord>& records,
                                  const glm::dvec3& origin);
  // Every device buffer made so far, for a batch's releasedBuffers.
  std::vector<VMABuffer> releaseAll();

  VulkanContext* context = nullptr;
  VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<StaticBuffer>> meshes;
  std::map<std::pair<int, uint32_t>, std::unique_ptr<DynamicBuffer>> streams;
  BufferReleaseList releaseList;
};

class ObjectBatchProducer {
 public:
  using Build = std::function<ClientGOMRenderData(BatchUploads&)>;
  ObjectBatchProducer(VulkanContext* context, ThreadSafeQueue<ClientGOMRenderData>* queue);
  ~ObjectBatchProducer();

  // Queues one batch to build on the producer thread.
  void produce(Build build);
  // Runs `frame` (which must begin a frame of the context) until every queued build has been
  // pushed; false after `maxFrames` frames.
  bool waitPushed(const std::function<void()>& frame, int maxFrames = 60);
  // The device buffers of every mesh made so far, handed over for a batch's releasedBuffers (the
  // producer no longer releases them). Only while no build is pending.
  std::vector<VMABuffer> takeBuffers() { return uploads.releaseAll(); }

 private:
  void run();

  VulkanContext* context;
  ThreadSafeQueue<ClientGOMRenderData>* queue;
  AsyncTransferProducer transfers;
  BatchUploads uploads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Build> builds;
  int pending = 0;
  bool stopping = false;
  std::thread thread;
};

// The model's triangles as dynamic-object vertices in render units (position x scale x 100000 x
// 2^-23), as the logic thread bakes a dynamic object's mesh; `colour` replaces the material colour
// when given (alpha byte kept).
std::vector<ObjectVertex> renderUnitVertices(const Model& model, double scale, const uint8_t* colour = nullptr);
// An instance record of an object at `position` (world units) for `origin`.
ObjectInstanceRecord instanceRecord(const glm::dvec3& position, const glm::dvec3& origin, double scale,
                                    const glm::dquat& rotation = glm::dquat(1.0, 0.0, 0.0, 0.0));

}  // namespace scene_test
