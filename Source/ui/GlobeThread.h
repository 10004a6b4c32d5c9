#pragma once
// The globe preview thread: turns a world seed and a table of world-generation custom values into
// a picture of the whole planet for the world-creation screen. It keeps the level-6 subdivided
// icosahedron, runs the world generator over it and publishes, in stages, a vertex stream of the
// mesh, an RGBA8 texture of face materials and a stream of river lines.
//
// The globe view makes one GlobeThread (main thread), owns its two queues, sends requests through
// the request queue and takes results from the result queue. Everything else (its Lua environment
// "GlobeThread", mod host, material table, river and terrain generators, the mesh) belongs to the
// globe thread alone. The thread uploads through its own transfer producer: publish records the
// copies, hands the command buffer to the VulkanContext and blocks until the context reports the
// transfer finished, so the main thread must keep running frames (submitAsyncTransfers) while a
// thread lives.
//
// Requests: type 0 sets the seed to `value`; 1 ends the thread; 3 replaces the custom values with
// the deserialised `payload` (kept when it does not deserialise, or when the generators would
// refuse it: an "ERROR:" line); any other type only restarts.
// Every request other than 1 is followed by a new computation, and requests that wait together
// are taken together: one computation, labelled with the number of the last one.
//
// A failure on the globe thread (a generator refusing the mods' terrain types, a command buffer
// that cannot be begun) logs an "ERROR:" line and drops that computation; the thread then waits
// for the next request.

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "NativeInterface.h"
#include "foundation/ThreadSafeQueue.h"
#include "render/GpuResources.h"
#include "terrain/TerrainFace.h"

class AsyncTransferProducer;
class DynamicBuffer;
class DynamicTexture;
class MaterialTable;
class ModManager;
class TerrainGenerator;
class TerrainRiverGen;
class VXLuaEnvironment;
class VXLuaModule;
class VXLuaRef;
class VulkanContext;

struct GlobeThreadRequest {
  uint8_t type = 0;
  int32_t requestNumber = 0;
  int32_t value = 0;
  std::string payload;
};

// One vertex of the preview mesh and of the river lines.
struct GlobeVertex {
  float position[4];     // x, y, z; mesh: the clamped altitude term, rivers: the line width
  int8_t normal[4];      // unit normal x 127, truncated; then 0
  float texture[4];      // mesh: tile u, tile v, corner u, corner v; rivers leave it unwritten
};
static_assert(sizeof(GlobeVertex) == 36);
static_assert(offsetof(GlobeVertex, position) == 0);
static_assert(offsetof(GlobeVertex, normal) == 16);
static_assert(offsetof(GlobeVertex, texture) == 20);

// The vertex input of GlobeVertex, all on binding 0 (stride 36, per vertex): location 0 the
// position (R32G32B32A32_SFLOAT at 0), 1 the normal (R8G8B8A8_SNORM at 16), 2 the texture values
// (R32G32B32A32_SFLOAT at 20). The globe view and the world's terrain renderer build on it.
std::vector<VkVertexInputAttributeDescription> globeViewVertexAttributeDescriptions();
// The same three, then copies on binding 1 at locations 3, 4 and 5: binding 0 carries the current
// mesh, binding 1 the previous one that it morphs from.
std::vector<VkVertexInputAttributeDescription> globeViewMorphVertexAttributeDescriptions();

// A published vertex stream: the device buffer of a stream slot and its vertex count; all zero
// when there is nothing to draw.
struct GlobeMeshSnapshot {
  VMABuffer buffer;
  int32_t vertexCount = 0;
};

// A published texture slot: slot is -1 (and the handles null) before the first upload.
struct GlobeTextureSnapshot {
  VMAImage image;
  VkImageView imageView = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  int32_t slot = -1;
};

struct GlobeThreadResult {
  int32_t requestNumber = 0;
  GlobeMeshSnapshot mesh;
  GlobeMeshSnapshot rivers;
  GlobeTextureSnapshot texture;
  // Replaced stream buffers: the receiver releases each with VulkanContext::destroySingleBuffer.
  BufferReleaseList buffersToDestroy;
};

// One face of the preview mesh.
struct GlobePreviewFace {
  TerrainFaceVert* corners[3] = {nullptr, nullptr, nullptr};
  int32_t refined = 0;
  int32_t baseFace = 0;
  uint32_t edgeMaterial[3] = {0, 0, 0};  // packed materials of the level-7 edge midpoints
};

// The planet preview's mesh and computation: the level-6 icosahedron with the terrain's vertex
// identifiers, the generators of one seed and custom values, the river lines and the refined edge
// materials. GlobeThread runs it on its own thread, testing its request queue at the checkpoints
// and uploading at every publish; on its own (the base's hooks: never abandoned, publishing
// nothing) it is the same computation on the calling thread. Used only by the thread that set it
// up, with that thread's Lua environment, mod host and material table.
class GlobePreview {
 public:
  static constexpr int32_t kLevels = 6;
  static constexpr int32_t kVertexCount = 60 * 4096;           // 245,760: three per face
  static constexpr int32_t kFaceCount = kVertexCount / 3;      // 81,920
  static constexpr int32_t kTextureSize = 4096;
  static constexpr int32_t kTexelsPerFace = 16;
  static constexpr int32_t kInitialRiverCapacity = 2 * 20 * 16384;  // 655,360
  static constexpr int32_t kGeneratorLevels = 22;
  static constexpr uint32_t kCoordinateMask = 0x7FFFFF;

  GlobePreview();
  virtual ~GlobePreview();
  GlobePreview(const GlobePreview&) = delete;
  GlobePreview& operator=(const GlobePreview&) = delete;

  // The generators' surroundings, owned by the caller (set before buildMesh).
  void setGeneratorSources(VXLuaEnvironment* environment, ModManager* mods, MaterialTable* materials);
  // The mesh, once: every vertex material 0 of the material table and altitude 0.
  void buildMesh();
  // One computation for the current seed and custom values; false when abandoned at a checkpoint.
  bool computePreview(int32_t requestNumber);

  int32_t seed = 0;
  std::unique_ptr<VXLuaRef> customValues;

  static std::array<std::array<float, 2>, 3> cornerCoordinates(int32_t refined);
  // River segments of `node`'s subtree (a river-face index) into `out`, given the raw-height test.
  struct RiverSegmentSink {
    std::vector<GlobeVertex>* vertices;
    int32_t* segmentCount;
  };
  static void addRiverSegments(const TerrainRiverGen& riverGenerator,
                               const TerrainGenerator& terrainGenerator, uint32_t node,
                               RiverSegmentSink sink);
  // Face i's three vertices into vertices[3i...] and its texels into texels[16i...].
  static void writeFace(const GlobePreviewFace& face, int32_t i, GlobeVertex* vertices,
                        uint32_t* texels);

  // The computing thread's data (from another thread: only inside a publish observer).
  const std::vector<GlobePreviewFace>& previewFaces() const { return faces; }
  const std::vector<GlobeVertex>& riverVertexData() const { return riverVertices; }
  int32_t riverSegments() const { return riverSegmentCount; }
  // The mesh's vertices by level (0 to 7), in creation order.
  const std::array<std::vector<TerrainFaceVert*>, kGeneratorLevels>& levelVertices() const { return levelVerts; }
  // Times the river generator was made (the first included). Any thread.
  int32_t riverGeneratorBuilds() const { return riverGeneratorBuildCount.load(); }
  // Level-7 midpoints generated by the last finished refinement. Any thread.
  int32_t refinedMidpointGenerations() const { return refinedMidpointCount.load(); }

 protected:
  // The checkpoint: true when the computation must be abandoned.
  virtual bool requestWaiting() { return false; }
  virtual void publish(int32_t requestNumber, bool uploadMesh) {
    (void)requestNumber;
    (void)uploadMesh;
  }
  void releaseGenerators();

  int32_t riverCapacity = 0;
  std::vector<GlobeVertex> riverVertices;
  int32_t riverSegmentCount = 0;
  NativeCallbackTable biomeThreadState{};
  std::vector<GlobePreviewFace> faces;

 private:
  void subdivideFace(int32_t depth, int32_t baseFace, TerrainFaceVert* a, TerrainFaceVert* b,
                     TerrainFaceVert* c, int32_t& faceCounter);
  TerrainFaceVert* midpointVert(TerrainFaceVert* a, TerrainFaceVert* b, int32_t baseFace,
                                int32_t level);
  TerrainFaceVert* createMidpointVert(TerrainFaceVert* a, TerrainFaceVert* b, int32_t level,
                                      VertID id);

  VXLuaEnvironment* generatorEnvironment = nullptr;
  ModManager* generatorMods = nullptr;
  MaterialTable* generatorMaterials = nullptr;
  std::unique_ptr<TerrainGenerator> terrainGenerator;
  std::unique_ptr<TerrainRiverGen> riverGenerator;
  int32_t riverGeneratorSeed = 0;
  double riverGeneratorScale = 0.0;
  std::atomic<int32_t> riverGeneratorBuildCount{0};
  std::atomic<int32_t> refinedMidpointCount{0};
  std::map<VertID, std::unique_ptr<TerrainFaceVert>> verts;
  std::array<std::vector<TerrainFaceVert*>, kGeneratorLevels> levelVerts;
};

class GlobeThread : public GlobePreview {
 public:
  // Called on the globe thread at every publish, after the faces were written into vertices() and
  // texels() and before the upload (tests and tools read the published bytes here).
  using PublishObserver = std::function<void(int32_t requestNumber, bool uploadMesh, const GlobeThread&)>;

  // Main thread. Throws std::runtime_error ("failed to create command pool!", "failed to allocate
  // command buffer!") or std::system_error when the thread cannot start; nothing is left behind.
  GlobeThread(VulkanContext* vulkanContext, ThreadSafeQueue<GlobeThreadRequest>* requestQueue,
              ThreadSafeQueue<GlobeThreadResult>* resultQueue, std::string enabledAppModsBlob,
              std::string enabledWorldModsBlob, std::vector<std::string> workshopFolders,
              std::vector<std::string> modFolders, int32_t seed, PublishObserver observer = {});
  // Main thread: asks the thread to quit, releases a wait for a transfer, joins, then frees the
  // streams, the texture and the transfer producer. Queues stay with their owner.
  ~GlobeThread() override;

  // The globe thread's data: read only from a publish observer.
  const std::vector<GlobeVertex>& vertices() const { return cpuVertices; }
  const std::vector<uint32_t>& texels() const { return cpuTexels; }
  // The material texture's slots, for the receiver's hand-overs of a published slot
  // (recordAcquireForSampling and recordReleaseAfterSampling read only the fixed images). Main thread.
  DynamicTexture& materialTextureSlots() const { return *materialTexture; }

 protected:
  bool requestWaiting() override;
  void publish(int32_t requestNumber, bool uploadMesh) override;

 private:
  void threadMain();
  void setupLua();
  // Applies one request; false on quit.
  bool handleRequest(GlobeThreadRequest& request, int32_t& lastNumber);
  void releaseOnThread();

  std::unique_ptr<VXLuaEnvironment> luaEnvironment;
  std::thread thread;
  ThreadSafeQueue<GlobeThreadRequest>* requestQueue;
  ThreadSafeQueue<GlobeThreadResult>* resultQueue;
  std::unique_ptr<AsyncTransferProducer> transfers;
  std::vector<GlobeVertex> cpuVertices;
  std::vector<uint32_t> cpuTexels;
  std::unique_ptr<DynamicBuffer> meshStream;
  std::unique_ptr<DynamicTexture> materialTexture;
  std::unique_ptr<DynamicBuffer> riverStream;
  VulkanContext* vulkanContext;
  std::unique_ptr<ModManager> modHost;
  std::unique_ptr<MaterialTable> materialTable;
  std::string enabledAppModsBlob, enabledWorldModsBlob;
  std::vector<std::string> workshopFolders, modFolders;
  PublishObserver publishObserver;
};
