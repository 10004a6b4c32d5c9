/*
 * Builds object render batches on a thread of its own, using real GPU buffers. `produce` queues a
 * build function under the mutex. `run` takes builds in order, records each build's uploads into
 * one transfer command buffer through `BatchUploads`, submits it and waits for the
 * acknowledgement. Only then does it push the batch and lower `pending`, which is the count
 * `waitPushed` polls while the main thread runs frames. Meshes accumulate in `BatchUploads` until
 * `releaseAll`, and instance streams live until destruction; the destructor joins the thread
 * before gathering their buffers.
 */
#include "ObjectBatchProducer.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "objects/Model.h"
#include "render/VulkanContext.h"

namespace scene_test {

namespace {
// 100000 / 2^23 ≈ 0.0119209, so a model coordinate of 2.0 at scale 0.5 becomes about 0.0119 render
// units.
constexpr double kModelToRender = 100000.0 / 8388608.0;
}

// Each call makes a new buffer, recorded into the current `commandBuffer`. The binding carries the
// device buffer and the vertex count, and the buffer stays in `meshes` until `releaseAll`.
// `decalMesh` and `bonedMesh` differ only in vertex size.
StaticBufferBinding BatchUploads::mesh(const std::vector<ObjectVertex>& vertices, const std::string& name) {
  meshes.push_back(std::make_unique<StaticBuffer>(context, commandBuffer, sizeof(ObjectVertex),
                                                  int32_t(vertices.size()), vertices.data(), name));
  return {meshes.back()->deviceBuffer, uint32_t(vertices.size())};
}

StaticBufferBinding BatchUploads::decalMesh(const std::vector<ObjectDecalVertex>& vertices, const std::string& name) {
  meshes.push_back(std::make_unique<StaticBuffer>(context, commandBuffer, sizeof(ObjectDecalVertex),
                                                  int32_t(vertices.size()), vertices.data(), name));
  return {meshes.back()->deviceBuffer, uint32_t(vertices.size())};
}

StaticBufferBinding BatchUploads::bonedMesh(const std::vector<ObjectBonedVertex>& vertices, const std::string& name) {
  meshes.push_back(std::make_unique<StaticBuffer>(context, commandBuffer, sizeof(ObjectBonedVertex),
                                                  int32_t(vertices.size()), vertices.data(), name));
  return {meshes.back()->deviceBuffer, uint32_t(vertices.size())};
}

InstanceBufferBinding BatchUploads::instances(int group, uint32_t model, const std::vector<ObjectInstanceRecord>& records,
                                              const glm::dvec3& origin) {
  // `operator[]` inserts a null entry the first time a (group, model) pair is seen, so each pair
  // gets one stream, created below and reused by later batches.
  std::unique_ptr<DynamicBuffer>& stream = streams[{group, model}];
  if (!stream) {
    stream = std::make_unique<DynamicBuffer>(context, sizeof(ObjectInstanceRecord), 8,
                                             fmt::format("game object instance:{}-{}", group, model));
  }
  // The whole stream is rewritten with `records`; the number of records is the count mapped, and
  // any earlier contents are not kept.
  void* out = stream->mapForWriting(int32_t(records.size()), releaseList);
  std::memcpy(out, records.data(), records.size() * sizeof(ObjectInstanceRecord));
  stream->recordUpload(commandBuffer);
  const auto uploaded = stream->latestUploaded();
  InstanceBufferBinding binding;
  // With nothing uploaded yet, `buffer` and `count` keep their defaults, while `origin` is still
  // set.
  if (uploaded) {
    binding.buffer = uploaded->buffer;
    binding.count = uploaded->count;
  }
  binding.origin = origin;
  return binding;
}

// Each mesh releases into its own list, and the lists are concatenated. Clearing `meshes` means a
// second call returns nothing for the same meshes. Instance streams are not touched here.
std::vector<VMABuffer> BatchUploads::releaseAll() {
  std::vector<VMABuffer> list;
  for (auto& mesh : meshes) {
    BufferReleaseList own;
    mesh->release(&own);
    list.insert(list.end(), own.begin(), own.end());
  }
  meshes.clear();
  return list;
}

ObjectBatchProducer::ObjectBatchProducer(VulkanContext* context_, ThreadSafeQueue<ClientGOMRenderData>* queue_)
    : context(context_), queue(queue_), transfers(context_) {
  // Set before the thread starts, because `run` hands `uploads` to every build.
  uploads.context = context;
  thread = std::thread([this] { run(); });
}

// Order matters here. `stopping` is set under the lock so `run` sees it after waking, and
// `interruptWait` frees a thread blocked on an acknowledgement. The join must come before
// `uploads` is touched, since the thread uses it. Streams are destroyed before `releaseList` is
// gathered, and all the buffers go in one `destroyBufferList` call.
ObjectBatchProducer::~ObjectBatchProducer() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  transfers.interruptWait();
  thread.join();
  // What the batches did not release goes now.
  std::vector<VMABuffer> rest = uploads.releaseAll();
  for (auto& [key, stream] : uploads.streams) stream.reset();
  rest.insert(rest.end(), uploads.releaseList.begin(), uploads.releaseList.end());
  if (!rest.empty()) context->destroyBufferList(rest);
}

void ObjectBatchProducer::produce(Build build) {
  {
    std::lock_guard lock(mutex);
    builds.push_back(std::move(build));
    // `pending` counts builds queued but not yet pushed. It rises under the same lock as the push
    // onto `builds`, so `waitPushed` can never see the build queued while `pending` is still zero.
    ++pending;
  }
  wake.notify_all();
}

// Checks `pending` before each frame and sleeps 2 ms after it. With `maxFrames` 60 that is at most
// 60 frames, followed by one last check.
bool ObjectBatchProducer::waitPushed(const std::function<void()>& frame, int maxFrames) {
  for (int i = 0; i < maxFrames; ++i) {
    {
      std::lock_guard lock(mutex);
      if (pending == 0) return true;
    }
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(mutex);
  return pending == 0;
}

void ObjectBatchProducer::run() {
  for (;;) {
    Build build;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return stopping || !builds.empty(); });
      // `stopping` is checked before the queue, so builds still queued when the destructor runs
      // are dropped unbuilt.
      if (stopping) return;
      build = std::move(builds.front());
      builds.pop_front();
    }
    VkCommandBuffer commandBuffer = transfers.beginUpload();
    // A null command buffer means the transfer slot is busy. After waiting for the acknowledgement
    // one retry is made, and a second null is taken as the wait having been interrupted.
    if (!commandBuffer) {
      transfers.waitForAcknowledgement();
      commandBuffer = transfers.beginUpload();
      if (!commandBuffer) return;  // interrupted
    }
    uploads.commandBuffer = commandBuffer;
    ClientGOMRenderData batch = build(uploads);
    transfers.submitUpload();
    transfers.waitForAcknowledgement();
    {
      std::lock_guard lock(mutex);
      // Checked again after the long wait, so no batch is pushed once destruction has begun.
      if (stopping) return;
    }
    queue->push(std::move(batch));
    std::lock_guard lock(mutex);
    // Lowered only after the push, so when `waitPushed` returns true the batch is already on the
    // renderer's queue.
    --pending;
  }
}

std::vector<ObjectVertex> renderUnitVertices(const Model& model, double scale, const uint8_t* colour) {
  std::vector<ObjectVertex> vertices = objectVerticesForFaces(model.faces);
  for (ObjectVertex& v : vertices) {
    for (int i = 0; i < 3; ++i) v.position[i] = float(v.position[i] * scale * kModelToRender);
    // Copies three bytes over `materialA`, leaving its fourth byte as the model gave it.
    if (colour) std::memcpy(v.materialA, colour, 3);
  }
  return vertices;
}

ObjectInstanceRecord instanceRecord(const glm::dvec3& position, const glm::dvec3& origin, double scale,
                                    const glm::dquat& rotation) {
  ObjectInstanceRecord record{};
  // Only the 100000 factor applies to position, not the 2^-23 one. Position (1, 0, 0) with origin
  // (0.5, 0, 0) gives x = 50000.
  const glm::dvec3 p = (position - origin) * 100000.0;
  record.position[0] = float(p.x);
  record.position[1] = float(p.y);
  record.position[2] = float(p.z);
  record.scale = float(scale * kModelToRender);
  // The record holds the inverse of `rotation`, stored in x, y, z, w order.
  const glm::dquat inverse = glm::inverse(rotation);
  record.rotation[0] = float(inverse.x);
  record.rotation[1] = float(inverse.y);
  record.rotation[2] = float(inverse.z);
  record.rotation[3] = float(inverse.w);
  return record;
}

}  // namespace scene_test
