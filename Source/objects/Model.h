#pragma once
// A model: everything the engine knows about one model index after reading the model's glTF
// binary files ("models/" in the resource folder, or a mod's override of such a path): the
// triangles with their per-corner attributes and engine materials, the bounds, the skeleton with
// its rest pose and the key frames of its first animation, named placeholder transforms, collider
// and path-finding shapes taken from specially named empty nodes, and the edge-decal quads.
//
// A passive record. The reading constructor fills it once (Model.cpp and GltfModelFile.cpp, with
// the special-node rules of ModelSpecialNodes.cpp and the edge decals of ModelEdgeDecals.cpp);
// nothing changes it afterwards and every other user only reads its fields.
//
// Threads: every thread that needs models keeps its own cache from model index to Model and
// builds each model with its own Lua environment and material table; a model is read only on the
// thread whose cache built it. The cache owns its models; every other holder keeps a plain
// reference and never frees one.
//
// Units: positions are model units as stored in the files. A game object converts them to world
// units with its scale times 2^-23; physics works in world coordinates times 2^23, so there a
// model coordinate is only multiplied by the object's scale.
//
// Renderers upload ModelFace and EdgeDecalQuad as they are: their sizes and the offsets below are
// fixed.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/LargeBlockAllocator.h"

class MaterialTable;
class VXLuaEnvironment;

// One morph target of one triangle, in the triangle's corner order, as stored in the target's
// accessors.
struct MorphTriangle {
  glm::vec3 positions[3];
  glm::vec3 normals[3];
};

// Where one triangle's morph triangles lie in its model's morphTriangles: `count` entries from
// `first`, one per morph target of the triangle's primitive. A range instead of a list of its own
// keeps ModelFace a plain record: lists of faces copy as bytes and free nothing per face, and a
// mesh drawn by several nodes shares one set of morph triangles.
struct MorphTargetRange {
  uint32_t first = 0;
  uint32_t count = 0;
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

// One triangle. Corners are stored in the reverse of the file's index order: corner 0 holds the
// triangle's third index, corner 2 its first.
struct ModelFace {
  glm::vec3 positions[3];
  glm::vec3 normals[3];
  glm::vec3 tangents[3];      // the face tangent, three times
  glm::vec3 faceNormal;       // normalize(cross(p2 - p0, p1 - p0)): outward for the file's winding
  glm::vec2 texCoords[3];     // (u, 1 - v) of TEXCOORD_0, or (0, 0)
  uint8_t boneIndices[3][2];  // per corner the primary and the secondary joint
  uint8_t boneWeights[3];     // per corner the secondary joint's weight, 0..255
  uint8_t colorA[4];          // the material's packed colour A: R, G, B, roughness/metal
  uint8_t colorB[4];
  int32_t materialIndex;
  MorphTargetRange morphTargets;  // read through Model::morphTargetsOf
};
static_assert(sizeof(ModelFace) == 176);
static_assert(std::is_trivially_copyable_v<ModelFace> && std::is_trivially_destructible_v<ModelFace>);
static_assert(offsetof(ModelFace, texCoords) == 120);
static_assert(offsetof(ModelFace, boneIndices) == 144);
static_assert(offsetof(ModelFace, colorA) == 153);
static_assert(offsetof(ModelFace, colorB) == 157);
static_assert(offsetof(ModelFace, materialIndex) == 164);

// One quad along an edge of an edge-decal material: a fin standing out of the surface, or one of
// the two flaps leaning to either side of it. Drawn as the triangles (0, 1, 2) and (1, 2, 3); even
// corners use startNormal, odd corners endNormal.
struct EdgeDecalQuad {
  glm::vec3 edgeStart;        // the edge's first endpoint A
  glm::vec3 edgeEnd;          // its second endpoint B
  glm::vec3 corners[4];       // 0 and 1 at the base, 2 and 3 at the tip
  glm::vec3 startNormal;      // vertex normal at A
  glm::vec3 endNormal;        // vertex normal at B
  glm::vec2 texCoords[4];
  glm::vec3 quadNormal;
  uint8_t colorA[4];
  uint8_t colorB[4];
  uint8_t boneIndices[2][2];  // primary and secondary joint at A, then at B (skinned models)
  uint8_t boneWeights[2];
  uint64_t startKey;          // edgeDecalPositionKey of A
  uint64_t endKey;
  int32_t materialIndex;
  int32_t textureLocationIndex;  // the texture location the quad's coordinates come from
  bool shared;                // a second triangle of an edge-decal material has this edge
  float extentScale;
};
static_assert(sizeof(EdgeDecalQuad) == 192);

// Marks an element of a model list that the reader writes itself right after appending it (see
// appendUnwritten): the list's allocator makes it without a value, so it is not zeroed first. Where
// a list would assign it to an element that exists already, it is a value-initialised element.
struct UnwrittenElement {
  template <class T>
  operator T() const {
    return T();
  }
};

// The allocator of a model's lists: large blocks, and elements made from UnwrittenElement left
// unwritten. Every other way of making an element (resize, emplace_back()) value-initialises it as
// std::allocator does.
template <class T>
struct ModelListAllocator : LargeBlockAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ModelListAllocator<U>;
  };

  ModelListAllocator() noexcept = default;
  template <class U>
  ModelListAllocator(const ModelListAllocator<U>&) noexcept {}

  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  // Nothing is written: the element's storage is what it is until the reader fills it (the
  // reader's list types are aggregates of plain values, whose bytes are their value).
  template <class U>
  void construct(U*, UnwrittenElement) noexcept {
    static_assert(std::is_aggregate_v<U> && std::is_trivially_copyable_v<U> &&
                  std::is_trivially_destructible_v<U>);
  }
};

// The stored faces of a face list, and a model's fins: large, filled once and read many times.
using ModelFaceStorage = std::vector<ModelFace, ModelListAllocator<ModelFace>>;
using EdgeDecalQuadList = std::vector<EdgeDecalQuad, ModelListAllocator<EdgeDecalQuad>>;

// A forward range of UnwrittenElement values, counted down to 0: what appendUnwritten inserts.
struct UnwrittenRange {
  using iterator_category = std::forward_iterator_tag;
  using value_type = UnwrittenElement;
  using difference_type = std::ptrdiff_t;
  using pointer = const UnwrittenElement*;
  using reference = UnwrittenElement;

  size_t left = 0;
  UnwrittenElement operator*() const { return {}; }
  UnwrittenRange& operator++() {
    --left;
    return *this;
  }
  UnwrittenRange operator++(int) {
    UnwrittenRange before = *this;
    --left;
    return before;
  }
  bool operator==(const UnwrittenRange& other) const { return left == other.left; }
};

// Appends `count` elements that hold no value yet and returns the first: the caller writes every
// byte of each before anything reads the list. Faces and fins are built or copied straight into
// their place, without zeroing each one first, and the list grows once.
template <class List>
typename List::value_type* appendUnwritten(List& list, size_t count) {
  const size_t first = list.size();
  list.insert(list.end(), UnwrittenRange{count}, UnwrittenRange{0});
  return list.data() + first;
}

// A piece of a face list that repeats stored faces: the list's faces up to position `end` (from
// the previous piece's end) are the stored faces from `first` on.
struct ModelFaceRun {
  size_t end = 0;
  size_t first = 0;
};

// A face list's faces in order, walked piece by piece. Compared by position in the list.
template <class Face>
class ModelFaceIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ModelFace;
  using difference_type = std::ptrdiff_t;
  using pointer = Face*;
  using reference = Face&;

  ModelFaceIterator() = default;
  // Position `index` of the list of `size` faces stored at `base`, in order when `runs` is null and
  // else as its `runCount` pieces say.
  ModelFaceIterator(Face* base, const ModelFaceRun* runs, size_t runCount, size_t size, size_t index)
      : base_(base), runs_(runs), runCount_(runCount), index_(index) {
    if (!runs) {
      at_ = base + index;
      runEnd_ = base + size;
      return;
    }
    if (index >= size) return;  // the end: compared by position only
    run_ = runOf(runs, runCount, index);
    const size_t start = run_ == 0 ? 0 : runs[run_ - 1].end;
    at_ = base + runs[run_].first + (index - start);
    runEnd_ = base + runs[run_].first + (runs[run_].end - start);
  }
  // A mutable list's iterator reads as a read-only one.
  template <class Other>
    requires std::is_same_v<Face, const Other>
  ModelFaceIterator(const ModelFaceIterator<Other>& other)
      : base_(other.base_), runs_(other.runs_), runCount_(other.runCount_), run_(other.run_), at_(other.at_),
        runEnd_(other.runEnd_), index_(other.index_) {}

  reference operator*() const { return *at_; }
  pointer operator->() const { return at_; }
  ModelFaceIterator& operator++() {
    ++index_;
    if (++at_ == runEnd_ && runs_ && run_ + 1 < runCount_) {
      const size_t start = runs_[run_].end;
      ++run_;
      at_ = base_ + runs_[run_].first;
      runEnd_ = at_ + (runs_[run_].end - start);
    }
    return *this;
  }
  ModelFaceIterator operator++(int) {
    ModelFaceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ModelFaceIterator& other) const { return index_ == other.index_; }

  // The piece holding list position `index` (< the list's size) of `runCount` pieces.
  static size_t runOf(const ModelFaceRun* runs, size_t runCount, size_t index) {
    size_t low = 0, high = runCount - 1;
    while (low < high) {
      const size_t middle = (low + high) / 2;
      if (runs[middle].end > index) high = middle;
      else low = middle + 1;
    }
    return low;
  }

 private:
  template <class>
  friend class ModelFaceIterator;

  Face* base_ = nullptr;
  const ModelFaceRun* runs_ = nullptr;
  size_t runCount_ = 0;
  size_t run_ = 0;
  Face* at_ = nullptr;
  Face* runEnd_ = nullptr;
  size_t index_ = 0;
};

// A read-only look at a face list's faces: where they are stored and, when the list repeats
// stored faces, its pieces. Valid while the list it was taken from is neither changed nor freed.
struct ModelFaceView {
  const ModelFace* base = nullptr;
  const ModelFaceRun* runs = nullptr;  // null: the list is the stored faces in order
  size_t runCount = 0;
  size_t size = 0;

  using const_iterator = ModelFaceIterator<const ModelFace>;
  const_iterator begin() const { return {base, runs, runCount, size, 0}; }
  const_iterator end() const { return {base, runs, runCount, size, size}; }
  const ModelFace& operator[](size_t i) const {
    if (!runs) return base[i];
    const size_t run = const_iterator::runOf(runs, runCount, i);
    return base[runs[run].first + (i - (run == 0 ? 0 : runs[run - 1].end))];
  }
};

// A list of faces. The faces are stored once; the list may name stored faces again (a mesh drawn
// by several nodes of a file), so that each drawing of an instanced mesh costs a few bytes instead
// of a copy of its triangles. Read like a std::vector: size, indices and iteration give every face
// in order, repeats included; data() is the list's faces in one array only while it repeats none.
// A face that the list repeats is one stored face: writing it through the list (tests do) writes
// every place that shows it. Changing the list's length (push_back, resize, assign, clear) first
// stores every face of the list in order, so those behave exactly as a vector's.
// Moving a list keeps its stored faces where they are.
class ModelFaceList {
 public:
  using value_type = ModelFace;
  using size_type = size_t;
  using iterator = ModelFaceIterator<ModelFace>;
  using const_iterator = ModelFaceIterator<const ModelFace>;

  ModelFaceList() = default;
  ModelFaceList(std::initializer_list<ModelFace> faces) : stored_(faces) {}
  template <class Iterator>
  ModelFaceList(Iterator first, Iterator last) : stored_(first, last) {}
  ModelFaceList& operator=(std::initializer_list<ModelFace> faces) {
    runs_.clear();
    stored_.assign(faces);
    return *this;
  }

  size_t size() const { return runs_.empty() ? stored_.size() : runs_.back().end; }
  bool empty() const { return size() == 0; }
  // Whether the list names some stored faces more than once.
  bool repeats() const { return !runs_.empty(); }
  // The faces in order as one array while the list repeats none; null when it does.
  const ModelFace* data() const { return runs_.empty() ? stored_.data() : nullptr; }
  ModelFace* data() { return runs_.empty() ? stored_.data() : nullptr; }

  const ModelFace& operator[](size_t i) const { return stored_[storedIndex(i)]; }
  ModelFace& operator[](size_t i) { return stored_[storedIndex(i)]; }
  const ModelFace& front() const { return (*this)[0]; }
  ModelFace& front() { return (*this)[0]; }
  const ModelFace& back() const { return (*this)[size() - 1]; }
  ModelFace& back() { return (*this)[size() - 1]; }

  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  iterator begin() { return {stored_.data(), runsOrNull(), runs_.size(), size(), 0}; }
  iterator end() { return {stored_.data(), runsOrNull(), runs_.size(), size(), size()}; }

  ModelFaceView view() const { return {stored_.data(), runsOrNull(), runs_.size(), size()}; }

  // Calls `piece(const ModelFace* first, size_t count)` for the list's faces in order, as few
  // contiguous arrays as the list is made of.
  template <class Piece>
  void forEachPiece(Piece&& piece) const {
    if (runs_.empty()) {
      if (!stored_.empty()) piece(stored_.data(), stored_.size());
      return;
    }
    size_t start = 0;
    for (const ModelFaceRun& run : runs_) {
      piece(stored_.data() + run.first, run.end - start);
      start = run.end;
    }
  }

  // Vector-like changes of the list's length: the list is plain (repeats nothing) afterwards.
  void push_back(const ModelFace& face) {
    makePlain();
    stored_.push_back(face);
  }
  ModelFace& emplace_back() {
    makePlain();
    return stored_.emplace_back();
  }
  void resize(size_t count) {
    makePlain();
    stored_.resize(count);
  }
  void resize(size_t count, const ModelFace& face) {
    makePlain();
    stored_.resize(count, face);
  }
  void assign(size_t count, const ModelFace& face) {
    runs_.clear();
    stored_.assign(count, face);
  }
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    ModelFaceStorage faces(first, last);
    runs_.clear();
    stored_ = std::move(faces);
  }
  void clear() {
    runs_.clear();
    stored_.clear();
  }
  // Room for `count` stored faces.
  void reserve(size_t count) { stored_.reserve(count); }
  size_t capacity() const { return stored_.capacity(); }

  // The reader's calls. The stored faces: an index into them stays valid as the list grows.
  const ModelFaceStorage& stored() const { return stored_; }
  // Appends `count` new faces, stored after the others and not yet written (see appendUnwritten),
  // and returns the first.
  ModelFace* appendUnwritten(size_t count) {
    const size_t first = stored_.size();
    ModelFace* const out = ::appendUnwritten(stored_, count);
    if (!runs_.empty()) addRun(first, count);
    return out;
  }
  // Appends stored faces [first, first + count) again, without copying them.
  void appendRepeat(size_t first, size_t count) {
    if (count == 0) return;
    if (runs_.empty() && !stored_.empty()) runs_.push_back({stored_.size(), 0});
    addRun(first, count);
  }

 private:
  const ModelFaceRun* runsOrNull() const { return runs_.empty() ? nullptr : runs_.data(); }
  size_t storedIndex(size_t i) const {
    if (runs_.empty()) return i;
    const size_t run = const_iterator::runOf(runs_.data(), runs_.size(), i);
    return runs_[run].first + (i - (run == 0 ? 0 : runs_[run - 1].end));
  }
  // The next `count` list positions show stored faces from `first` on (one longer piece when they
  // continue the last piece).
  void addRun(size_t first, size_t count) {
    if (count == 0) return;
    if (!runs_.empty()) {
      ModelFaceRun& last = runs_.back();
      const size_t lastStart = runs_.size() == 1 ? 0 : runs_[runs_.size() - 2].end;
      if (last.first + (last.end - lastStart) == first) {
        last.end += count;
        return;
      }
    }
    runs_.push_back({size() + count, first});
  }
  // Stores every face of the list in order, repeats as copies of their own.
  void makePlain() {
    if (runs_.empty()) return;
    ModelFaceStorage plain;
    plain.reserve(size());
    forEachPiece([&plain](const ModelFace* first, size_t count) { plain.insert(plain.end(), first, first + count); });
    runs_.clear();
    stored_ = std::move(plain);
  }

  ModelFaceStorage stored_;
  std::vector<ModelFaceRun> runs_;  // empty: the list is stored_ in order
};

// completeFaces: every triangle of the non-shadow-volume mesh nodes, the discarded ones too. For
// most models it holds exactly the triangles of faces, in the same order; then it keeps no copy
// and reads faces' storage (and its repeats). The first discarded triangle gives it a list of its
// own (the triangles of faces so far, then every later one). Built by the reader (adopt, separate,
// own), read like a list by everyone else.
// A model's faces never change after reading, so the shared storage stays valid while the model
// lives; moving a model moves faces' storage with it, so the sharing survives a move. A copy of the
// list (or of a model) copies the triangles into a list of its own.
class CompleteFaceList {
 public:
  using value_type = ModelFace;
  using const_iterator = ModelFaceIterator<const ModelFace>;

  CompleteFaceList() = default;
  CompleteFaceList(const CompleteFaceList& other) : own_(other.begin(), other.end()), separated_(true) {}
  CompleteFaceList(CompleteFaceList&& other) noexcept
      : shared_(other.shared_), own_(std::move(other.own_)), separated_(other.separated_) {
    other.shared_ = {};
  }
  CompleteFaceList& operator=(const CompleteFaceList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  CompleteFaceList& operator=(CompleteFaceList&& other) noexcept {
    if (this != &other) {
      shared_ = other.shared_;
      own_ = std::move(other.own_);
      separated_ = other.separated_;
      other.shared_ = {};
    }
    return *this;
  }
  // A list of its own holding `faces`.
  CompleteFaceList& operator=(const ModelFaceList& faces) {
    assign(faces.begin(), faces.end());
    return *this;
  }

  size_t size() const { return shared_.base ? shared_.size : own_.size(); }
  bool empty() const { return size() == 0; }
  // The triangles as one array while they repeat none; null when they do.
  const ModelFace* data() const {
    if (!shared_.base) return own_.data();
    return shared_.runs ? nullptr : shared_.base;
  }
  const ModelFace& operator[](size_t i) const { return shared_.base ? shared_[i] : own_[i]; }
  const_iterator begin() const { return shared_.base ? shared_.begin() : own_.begin(); }
  const_iterator end() const { return shared_.base ? shared_.end() : own_.end(); }

  // Whether the list reads the storage of faces instead of keeping triangles of its own.
  bool sharesFaces() const { return shared_.base != nullptr; }

  // The reader's calls. separated(): true once the list keeps its own triangles. separate(faces):
  // from now on the list has its own triangles, starting with a copy of `faces`; own(): that list,
  // for appending. adopt(faces): unless separated, the list is `faces` (called once `faces` is
  // final).
  bool separated() const { return separated_; }
  void separate(const ModelFaceList& faces) {
    if (separated_) return;
    own_.reserve(faces.size());
    own_.assign(faces.begin(), faces.end());
    separated_ = true;
  }
  ModelFaceList& own() { return own_; }
  void adopt(const ModelFaceList& faces) {
    if (separated_ || faces.empty()) return;
    shared_ = faces.view();
  }

 private:
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    ModelFaceList copy(first, last);
    shared_ = {};
    own_ = std::move(copy);
    separated_ = true;
  }

  ModelFaceView shared_;  // base null: not shared
  ModelFaceList own_;
  bool separated_ = false;
};

static_assert(offsetof(EdgeDecalQuad, corners) == 24);
static_assert(offsetof(EdgeDecalQuad, startNormal) == 72);
static_assert(offsetof(EdgeDecalQuad, endNormal) == 84);
static_assert(offsetof(EdgeDecalQuad, texCoords) == 96);
static_assert(offsetof(EdgeDecalQuad, quadNormal) == 128);
static_assert(offsetof(EdgeDecalQuad, colorA) == 140);
static_assert(offsetof(EdgeDecalQuad, colorB) == 144);

// A bone of the skeleton. A bone has no scale.
struct ModelBone {
  std::vector<ModelBone> children;
  int32_t jointIndex = 0;
  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);  // stored x, y, z, w
  glm::vec3 translation{0.0f};
};

// Where a bone sits in a bone list: the index of its root, then the child index at each level.
using BonePath = std::vector<uint32_t>;

// The bone at `path` in `roots`, or null when the path leaves the tree.
const ModelBone* boneAtPath(const std::vector<ModelBone>& roots, const BonePath& path);
ModelBone* boneAtPath(std::vector<ModelBone>& roots, const BonePath& path);

// The skeleton posed for one key frame: a full copy of the model's rootBones (same tree shape)
// with every bone of the copy reachable by its joint. Paths instead of pointers keep a copy valid.
struct ModelKeyFrame {
  std::vector<ModelBone> bones;
  std::map<int32_t, BonePath> boneByJoint;

  // A key frame holding a copy of `rootBones` with its joint table built for the copy.
  static ModelKeyFrame restPose(const std::vector<ModelBone>& rootBones);
  const ModelBone* bone(int32_t joint) const;
  ModelBone* bone(int32_t joint);
};

// A named transform: a placeholder node, or a named child of a joint.
struct NodeTransform {
  int32_t jointIndex = 0;  // the joint the transform hangs under; 0 for nodes outside the skeleton
  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  glm::vec3 translation{0.0f};
  glm::vec3 scale{1.0f};   // each component non-negative
};

struct ColliderSphere {
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
};

struct ColliderBox {
  glm::vec3 centre{0.0f};
  glm::dmat3 rotation{1.0};
  glm::dmat3 inverseRotation{1.0};
  glm::vec3 halfExtents{0.0f};
};

struct ColliderCone {
  glm::vec3 centre{0.0f};
  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);  // the node's rotation turned by -pi/2 about x
  float radius = 0.0f;
  float height = 0.0f;
};

class Model {
 public:
  // The joints a model may have: renderers and the pose evaluator keep 16 slots.
  static constexpr int kMaxJoints = 16;

  // An empty model: every list and map empty, every other field zero.
  Model() = default;

  // Reads the model of `modelIndex`. The scripts' "modelInfoForModelIndex" of "common/model"
  // names its file or files; each path below "models/" is resolved through `resourceOverrides`
  // (ModManager::resourceOverrides()). Always yields a model: every problem is logged and leaves
  // the model partly or wholly empty. Runs on the thread that owns `luaEnvironment` and
  // `materialTable`.
  Model(int32_t modelIndex, VXLuaEnvironment& luaEnvironment, const MaterialTable& materialTable,
        const std::map<std::string, std::string>& resourceOverrides);

  ModelFaceList faces;                        // the visible mesh
  ModelFaceList shadowVolumeFaces;            // mesh nodes named "shadowVolume"
  EdgeDecalQuadList edgeDecals;
  CompleteFaceList completeFaces;             // every non-shadow-volume triangle, discarded ones too
  std::vector<MorphTriangle> morphTriangles;  // the faces' morph targets (ModelFace::morphTargets)
  glm::vec3 boundsMax{0.0f};
  glm::vec3 boundsMin{0.0f};
  glm::vec3 boundsCentre{0.0f};
  bool skinned = false;
  bool hasVolume = false;
  bool hasTexCoords = false;
  int32_t morphTargetCount = 0;
  int32_t modelIndex = 0;
  glm::vec2 windStrength{0.0f};

  std::vector<ModelBone> rootBones;              // the rest pose
  std::map<int32_t, size_t> rootBoneByJoint;     // joint -> index in rootBones
  std::map<int32_t, ModelKeyFrame> keyFrames;    // frame index -> posed skeleton
  std::vector<glm::mat4> inverseBindMatrices;    // per joint
  std::vector<glm::vec3> jointBindOffsets;       // per joint: inverse(IBM 3x3) * IBM translation

  std::map<std::string, NodeTransform> placeholders;
  std::map<std::string, int32_t> jointIndexByName;

  bool hasBoundingSphere = false;
  glm::vec3 boundingSphereCentre{0.0f};
  float boundingSphereRadius = 0.0f;
  bool hasDynamicSphere = false;
  ColliderSphere dynamicSphere;
  bool hasDynamicBox = false;
  ColliderBox dynamicBox;

  std::vector<ColliderSphere> staticSpheres;
  std::vector<ColliderBox> staticBoxes;
  std::vector<ColliderCone> staticCones;
  std::vector<ColliderBox> pathNodeBoxes;
  std::vector<ColliderBox> pathColliderBoxes;
  std::vector<ColliderSphere> pathColliderSpheres;
  std::vector<ColliderBox> walkNodeBoxes;
  std::map<std::string, std::vector<ColliderSphere>> sphereGroups;
  std::map<std::string, std::vector<ColliderBox>> boxGroups;
  std::map<std::string, std::vector<ColliderCone>> coneGroups;

  std::string name;  // the file names joined with " + "

  // The morph triangles of one of this model's faces, one per morph target in target order; empty
  // for a face without morph targets or whose range lies outside morphTriangles.
  std::span<const MorphTriangle> morphTargetsOf(const ModelFace& face) const {
    const MorphTargetRange range = face.morphTargets;
    if (range.count == 0 || range.first > morphTriangles.size() ||
        range.count > morphTriangles.size() - range.first) {
      return {};
    }
    return {morphTriangles.data() + range.first, range.count};
  }
};
