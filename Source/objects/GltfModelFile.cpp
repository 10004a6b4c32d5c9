/*
 * Reads a binary glTF (.glb) model file into a Model. readModelFile splits the container into the
 * JSON text and the binary chunk, parses the JSON, and hands both to a GltfModelFile that lives
 * for this one read. GltfModelFile::read first reads the tables (buffer views, accessors,
 * materials, meshes) into checked local forms. It then walks the nodes for special nodes, skins
 * and mesh primitives, and for the first file of a skinned model it reads the first animation.
 * Accessors hold raw pointers into the file's bytes, so all reading finishes inside readModelFile
 * while those bytes live. Malformed data throws ModelFileError from fail(), which readModelFile
 * catches and logs as NextFile; StopConstruction comes only from an external buffer or from a skin
 * with too many joints.
 */
#include "objects/ModelJson.h"  // first: it configures rapidjson

#include "objects/GltfModelFile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/printf.h>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "objects/Model.h"
#include "objects/ModelEdgeDecals.h"
#include "objects/ModelSpecialNodes.h"
#include "terrain/MaterialTable.h"

namespace {

using JsonValue = model_json::Value;
using JsonSize = model_json::SizeType;

// These are the glTF componentType codes that this reader tells apart. Any other code gets the
// default branch of the functions below: size 1, and 0 from readIntegerComponent.
constexpr int kComponentByte = 5120;
constexpr int kComponentUnsignedByte = 5121;
constexpr int kComponentShort = 5122;
constexpr int kComponentUnsignedShort = 5123;
constexpr int kComponentUnsignedInt = 5125;
constexpr int kComponentFloat = 5126;

constexpr size_t kGlbHeaderSize = 20;     // file header and the JSON chunk's header
constexpr size_t kChunkHeaderSize = 8;

// Formats the message printf-style with fmt and throws. readModelFile catches the ModelFileError
// and logs it, and anything added to the model before the throw stays there.
template <typename... Args>
[[noreturn]] void fail(const char* format, const Args&... args) {
  throw ModelFileError(fmt::sprintf(format, args...));
}

// Copies four bytes in host byte order. Each caller first checks that offset + 4 lies inside
// bytes.
uint32_t readU32(const std::string& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Bytes per component: 2 for the short types, 4 for 32-bit integers and floats, and 1 for bytes
// and any unknown code.
int32_t componentSizeOf(int32_t componentType) {
  switch (componentType) {
    case kComponentShort:
    case kComponentUnsignedShort: return 2;
    case kComponentUnsignedInt:
    case kComponentFloat: return 4;
    default: return 1;
  }
}

// Components per element, by glTF type name. "SCALAR" and any unknown name give 1. MAT4 gives 16,
// so one float MAT4 element is 64 bytes.
int32_t componentCountOf(std::string_view type) {
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  if (type == "MAT2") return 4;
  if (type == "MAT3") return 9;
  if (type == "MAT4") return 16;
  return 1;
}

// array[index], with rapidjson's own checks (an array, an index inside it).
const JsonValue& element(const JsonValue& array, int64_t index) {
  // An index outside the range of JsonSize is replaced by the largest JsonSize, instead of being
  // truncated to an index that might exist. Such an index is then handled by rapidjson's own index
  // check.
  const bool inRange = index >= 0 && index <= std::numeric_limits<JsonSize>::max();
  return array[inRange ? static_cast<JsonSize>(index) : std::numeric_limits<JsonSize>::max()];
}

// The binary container: the JSON text and the binary chunk, both inside the file.
struct GlbContents {
  std::string_view json;
  std::string_view binary;
};

// Both views point into bytes, so they are valid only while the caller's string lives.
GlbContents splitContainer(const std::string& bytes) {
  if (bytes.size() < kGlbHeaderSize) fail("the file is shorter than a glTF binary header");
  // In the glTF binary layout, the JSON chunk's length word follows the 12-byte file header at
  // byte 12, and the JSON text starts at byte 20.
  const uint64_t jsonLength = readU32(bytes, 12);
  // The test is written as a subtraction from the remaining size, so a length near 2^32 cannot
  // overflow a sum. A 100-byte file, for example, allows at most 80 bytes of JSON.
  if (jsonLength > bytes.size() - kGlbHeaderSize) fail("the JSON chunk runs past the end of the file");
  GlbContents contents;
  contents.json = std::string_view(bytes.data() + kGlbHeaderSize, jsonLength);
  // The binary chunk's header is read directly after the JSON text; no padding is skipped.
  const size_t binaryStart = kGlbHeaderSize + jsonLength;
  const size_t rest = bytes.size() - binaryStart;
  // A file of exactly 20 + jsonLength bytes has no binary chunk. binary stays empty, and any
  // buffer view with a non-zero length then fails its range check.
  if (rest == 0) return contents;  // no binary chunk
  if (rest < kChunkHeaderSize) fail("the binary chunk's header is cut short");
  // Only the chunk's length word is read. Its type word, the next four bytes of its header, is not
  // looked at.
  const uint64_t binaryLength = readU32(bytes, binaryStart);
  // Same overflow-free form as above: a rest of 30 bytes allows at most 22 bytes of binary.
  if (binaryLength > rest - kChunkHeaderSize) fail("the binary chunk runs past the end of the file");
  contents.binary = std::string_view(bytes.data() + binaryStart + kChunkHeaderSize, binaryLength);
  return contents;
}

// A byte range inside the binary chunk. readBufferViews has checked that it lies wholly inside the
// chunk.
struct BufferView {
  int64_t byteOffset = 0;
  int64_t byteLength = 0;
  int64_t byteStride = 0;  // 0: elements are packed
};

// A typed view of elements. componentType, componentSize and componentCount describe one element,
// stride is the distance between elements, and data points at the first element in the chunk.
// readAccessors checks that the last element ends inside the buffer view, so elementAt(i) with 0
// <= i < count stays within the chunk.
struct Accessor {
  int32_t componentType = 0;
  int32_t componentSize = 1;
  int32_t componentCount = 1;
  int64_t count = 0;
  bool hasBounds = false;
  glm::vec3 max{0.0f};
  glm::vec3 min{0.0f};
  const uint8_t* data = nullptr;  // the first element, inside the binary chunk
  // For example, a float VEC3 is 12 bytes: the stride is the view's byteStride (say 32) when it
  // has one, otherwise 12.
  size_t stride = 0;

  // No bounds check is made here; callers keep i below count.
  const uint8_t* elementAt(int64_t i) const { return data + static_cast<size_t>(i) * stride; }
};

// The accessor and material indices of one triangle primitive, as read from the JSON. They are not
// checked until addPrimitive. Optional attributes stay at -1 when absent.
struct Primitive {
  int32_t position = -1;
  int32_t normal = -1;
  int32_t texCoord = -1;
  int32_t weights = -1;
  int32_t joints = -1;
  int32_t indices = -1;
  int32_t material = -1;
  std::vector<std::pair<int32_t, int32_t>> targets;  // (position, normal) accessors
};

// The types that readNormalisedComponent accepts. Signed byte and short types are refused by
// normalisedAccessor.
bool isNormalisedOrFloat(int32_t componentType) {
  return componentType == kComponentFloat || componentType == kComponentUnsignedByte ||
         componentType == kComponentUnsignedShort;
}

// Component c of element i as a float: floats as they are, unsigned bytes and shorts normalised.
float readNormalisedComponent(const Accessor& accessor, int64_t i, int c) {
  const uint8_t* at = accessor.elementAt(i) + static_cast<size_t>(c) * accessor.componentSize;
  switch (accessor.componentType) {
    // An unsigned value is divided by its type's maximum: byte 255 gives 1.0, byte 128 gives about
    // 0.502, and short 65535 gives 1.0.
    case kComponentUnsignedByte: return static_cast<float>(*at) / 255.0f;
    case kComponentUnsignedShort: {
      uint16_t value;
      std::memcpy(&value, at, 2);
      return static_cast<float>(value) / 65535.0f;
    }
    // Only the float type reaches this branch, because normalisedAccessor admits no other type.
    default: {
      float value;
      std::memcpy(&value, at, 4);
      return value;
    }
  }
}

// Reads the float at byte 4*c of the element without checking the type. It is used only on
// accessors that floatAccessor has already checked.
float readFloatComponent(const Accessor& accessor, int64_t i, int c) {
  float value;
  std::memcpy(&value, accessor.elementAt(i) + static_cast<size_t>(c) * 4, 4);
  return value;
}

// Reads 12 bytes as three floats. This is correct only on accessors checked to hold at least three
// float components.
glm::vec3 readVec3(const Accessor& accessor, int64_t i) {
  glm::vec3 value;
  std::memcpy(&value, accessor.elementAt(i), sizeof value);
  return value;
}

// Component c of element i as an integer of the accessor's component type; 0 for other types.
int64_t readIntegerComponent(const Accessor& accessor, int64_t i, int c) {
  const uint8_t* at = accessor.elementAt(i) + static_cast<size_t>(c) * accessor.componentSize;
  switch (accessor.componentType) {
    // Signed types are sign-extended: byte 0xFF reads as -1, which jointOrZero then stores as
    // joint 0.
    case kComponentByte: return static_cast<int8_t>(*at);
    case kComponentUnsignedByte: return *at;
    case kComponentShort: {
      int16_t value;
      std::memcpy(&value, at, 2);
      return value;
    }
    case kComponentUnsignedShort: {
      uint16_t value;
      std::memcpy(&value, at, 2);
      return value;
    }
    case kComponentUnsignedInt: {
      uint32_t value;
      std::memcpy(&value, at, 4);
      return value;
    }
    default: return 0;
  }
}

// Each index is copied with memcpy, so no alignment is needed, and widened to int64_t for the
// running minimum and maximum. A negative signed index becomes a large uint32 in out but stays
// negative in smallest, where addPrimitive refuses it.
template <typename T>
void readIndexArray(const Accessor& accessor, int64_t count, uint32_t* out, int64_t& smallest, int64_t& largest) {
  for (int64_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, accessor.elementAt(i), sizeof value);
    smallest = std::min<int64_t>(smallest, value);
    largest = std::max<int64_t>(largest, value);
    out[i] = static_cast<uint32_t>(value);
  }
}

// The first `count` indices of an index accessor into `out`, and the smallest and largest of
// them (0 and -1 for none). Components of a type that is no integer read as 0.
std::pair<int64_t, int64_t> readIndices(const Accessor& accessor, int64_t count, std::vector<uint32_t>& out) {
  out.resize(static_cast<size_t>(count));
  // smallest starts at 0 rather than at the first index, so it only shows whether any index is
  // negative; largest is exact. For example, indices {5, 7, 9} give (0, 9).
  int64_t smallest = 0, largest = count > 0 ? 0 : -1;
  switch (accessor.componentType) {
    case kComponentByte: readIndexArray<int8_t>(accessor, count, out.data(), smallest, largest); break;
    case kComponentUnsignedByte: readIndexArray<uint8_t>(accessor, count, out.data(), smallest, largest); break;
    case kComponentShort: readIndexArray<int16_t>(accessor, count, out.data(), smallest, largest); break;
    case kComponentUnsignedShort: readIndexArray<uint16_t>(accessor, count, out.data(), smallest, largest); break;
    case kComponentUnsignedInt: readIndexArray<uint32_t>(accessor, count, out.data(), smallest, largest); break;
    // An unknown component type gives all-zero indices, so every corner uses vertex 0.
    default: std::fill(out.begin(), out.end(), 0u); break;
  }
  return {smallest, largest};
}

// Up to `n` numbers of the node's member `key` into `out` (the rest keep their defaults).
void readNumbers(const JsonValue& node, const char* key, float* out, JsonSize n) {
  if (!node.HasMember(key)) return;
  const JsonValue& array = node[key];
  // Extra numbers are ignored and missing ones keep the caller's defaults. A three-number
  // "rotation", for example, leaves w at its default of 1.
  const JsonSize count = std::min(array.Size(), n);
  for (JsonSize i = 0; i < count; ++i) out[i] = static_cast<float>(array[i].GetDouble());
}

// A node's "matrix" (16 numbers, column by column) as translation, rotation and scale. A mirroring
// matrix loses its mirror (scales are kept non-negative); a column of length 0 leaves no rotation.
NodeTransform decomposeNodeMatrix(const JsonValue& matrix) {
  // In glTF's column-major order, elements 0..2, 4..6 and 8..10 are the three basis columns and
  // 12..14 the translation. The bottom row (3, 7, 11, 15) is not read.
  if (!matrix.IsArray() || matrix.Size() != 16) fail("a node's \"matrix\" does not hold 16 numbers");
  float m[16];
  for (JsonSize i = 0; i < 16; ++i) m[i] = static_cast<float>(matrix[i].GetDouble());
  glm::vec3 columns[3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
  // A negative triple product means the matrix mirrors. Negating the first column turns it into a
  // proper rotation, so diag(-1, 1, 1), for example, reads as the identity.
  if (glm::dot(glm::cross(columns[0], columns[1]), columns[2]) < 0.0f) columns[0] = -columns[0];
  NodeTransform transform;
  transform.translation = glm::vec3(m[12], m[13], m[14]);
  transform.scale = glm::vec3(glm::length(columns[0]), glm::length(columns[1]), glm::length(columns[2]));
  // A zero-length column would make the division produce NaN, so the rotation then keeps
  // NodeTransform's default-constructed value.
  if (transform.scale.x > 0.0f && transform.scale.y > 0.0f && transform.scale.z > 0.0f) {
    // The quaternion is normalised to remove the drift that rounding leaves in a float matrix
    // divided by its scales.
    transform.rotation = glm::normalize(glm::quat_cast(
        glm::mat3(columns[0] / transform.scale.x, columns[1] / transform.scale.y, columns[2] / transform.scale.z)));
  }
  return transform;
}

NodeTransform readNodeTransform(const JsonValue& node) {
  // A "matrix" takes precedence. Otherwise rotation, translation and scale are read, each keeping
  // glTF's default (no rotation, zero translation, unit scale) when absent.
  if (node.HasMember("matrix")) return decomposeNodeMatrix(node["matrix"]);
  float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  float translation[3] = {0.0f, 0.0f, 0.0f};
  float scale[3] = {1.0f, 1.0f, 1.0f};
  readNumbers(node, "rotation", rotation, 4);
  readNumbers(node, "translation", translation, 3);
  readNumbers(node, "scale", scale, 3);
  NodeTransform transform;
  // glTF stores a quaternion as x, y, z, w, while glm::quat's constructor takes w first.
  transform.rotation = glm::quat(rotation[3], rotation[0], rotation[1], rotation[2]);
  transform.translation = glm::vec3(translation[0], translation[1], translation[2]);
  // Negative scales are made positive, as the matrix path also drops mirroring.
  transform.scale = glm::abs(glm::vec3(scale[0], scale[1], scale[2]));
  return transform;
}

// Grows `vector`'s capacity for `extra` more elements without giving up geometric growth.
template <typename List>
void reserveMore(List& vector, size_t extra) {
  const size_t needed = vector.size() + extra;
  // Example: with size 10, capacity 16 and extra 10, needed is 20 > 16, so the call reserves
  // max(20, 32) = 32. A plain reserve(20) would give up the doubling.
  if (needed > vector.capacity()) vector.reserve(std::max(needed, vector.capacity() * 2));
}

// The same for the faces a face list stores (its repeats take no room there).
void reserveMore(ModelFaceList& list, size_t extra) {
  const size_t needed = list.stored().size() + extra;
  if (needed > list.capacity()) list.reserve(std::max(needed, list.capacity() * 2));
}

// Reads one file into model_. The table vectors are filled in order by readTables, and accessors
// are checked against the buffer views already read. The per-primitive buffers are reused from one
// primitive to the next, so each keeps its capacity.
class GltfModelFile {
 public:
  GltfModelFile(Model& model, ModelFileContext& context, const std::string& path, int fileIndex,
                int attachBone)
      : model_(model), context_(context), path_(path), fileIndex_(fileIndex), attachBone_(attachBone) {}

  ModelFileOutcome read(const model_json::Document& document, std::string_view binary);

 private:
  ModelFileOutcome readTables(const model_json::Document& document);
  void readBufferViews(const JsonValue& views, JsonSize bufferCount);
  void readAccessors(const JsonValue& accessors);
  void readMaterials(const JsonValue& materials);
  void readMeshes(const JsonValue& meshes);
  ModelFileOutcome readNodes(const model_json::Document& document);
  void reserveForMeshNodes(const JsonValue& nodes);
  ModelFileOutcome readSkin(const model_json::Document& document, const JsonValue& nodes, int32_t skinIndex);
  void buildBone(const JsonValue& nodes, int32_t nodeIndex, ModelBone& bone, std::set<int32_t>& visited,
                 std::map<std::string, int32_t>& names,
                 std::vector<std::pair<std::string, NodeTransform>>& bonePlaceholders);
  // The triangles one mesh node's primitive added: where they are, so that a later node drawing
  // the same mesh repeats them instead of building them again (nodes' transforms do not move a
  // model's faces). `home` is null when nothing can be repeated.
  struct BuiltPrimitive {
    ModelFaceList* home = nullptr;
    size_t first = 0, count = 0;           // positions in the list
    size_t firstStored = 0;                // where the list stores them
    bool visible = false;                  // in faces (and so in completeFaces)
    const VXMaterial* edgeDecal = nullptr;  // the material whose fins its triangles give
    bool skinned = false;                  // the model's skinning when they were built
  };
  BuiltPrimitive addPrimitive(const Primitive& primitive, bool shadowVolume);
  void copyPrimitive(const BuiltPrimitive& built);
  void readAnimation(const model_json::Document& document);

  const Accessor& accessor(int32_t index, const char* use) const;
  const Accessor& floatAccessor(int32_t index, int32_t components, const char* use) const;
  const Accessor& normalisedAccessor(int32_t index, int32_t components, const char* use) const;

  Model& model_;
  ModelFileContext& context_;
  // A reference to the caller's string, so the reader must not outlive readModelFile's call.
  const std::string& path_;
  // 0 for the model's first file. Only that file reads skins and the animation.
  int fileIndex_;
  // The joint that every vertex of a later file is bound to, when that file is attached to a named
  // bone; otherwise -1.
  int attachBone_;

  // The binary chunk inside readModelFile's byte string. Every Accessor::data points into it.
  std::string_view binary_;
  std::vector<BufferView> bufferViews_;
  std::vector<Accessor> accessors_;
  std::vector<int32_t> materials_;  // glTF material -> engine material
  // The index of a glTF material named "discard", or -1. readNodes skips primitives that use it.
  // When several materials have that name, the last one wins.
  int32_t discardMaterial_ = -1;
  std::vector<std::vector<Primitive>> meshes_;
  // Maps glTF node indices to joint indices for the skins read so far. readSkin adds to it, and
  // buildBone and readAnimation look joints up in it.
  std::map<int32_t, int32_t> jointByNode_;
  // Kept as a member so that its capacity is reused across primitives instead of being allocated
  // again for each one.
  std::vector<uint32_t> cornerIndices_;  // the vertex indices of the primitive being added
  // The primary and secondary joint of each vertex of the primitive being added, and the
  // secondary's weight (0..255; 0 and the primary twice when the vertex has one joint).
  struct VertexBones {
    uint8_t first = 0, second = 0, secondWeight = 0;
  };
  std::vector<VertexBones> vertexBones_;
  // The edge-decal position key and position id of each vertex of the primitive being added,
  // when its material has edge decals: a vertex is a corner of several triangles.
  std::vector<uint64_t> vertexKeys_;
  std::vector<uint32_t> vertexIds_;
  // By mesh, primitive and whether the node is a shadow volume.
  std::map<std::tuple<int32_t, size_t, bool>, BuiltPrimitive> built_;
};

ModelFileOutcome GltfModelFile::read(const model_json::Document& document, std::string_view binary) {
  // Stored first, because the range checks in readBufferViews and the pointers set by
  // readAccessors both depend on it.
  binary_ = binary;
  // An extension the file requires changes what its data mean; none is read here.
  if (document.HasMember("extensionsRequired")) {
    const JsonValue& required = document["extensionsRequired"];
    std::string names;
    if (required.IsArray()) {
      for (JsonSize i = 0; i < required.Size(); ++i) {
        if (!names.empty()) names += ", ";
        names += required[i].IsString() ? required[i].GetString() : "(not a name)";
      }
    }
    // A value that is not an array fails with "(not a list)". An empty array passes, because it
    // requires nothing. Any named extension fails the file.
    if (!required.IsArray() || !names.empty()) {
      fail("the file requires extensions this reader does not read: %s", names.empty() ? "(not a list)" : names);
    }
  }
  // Without "buffers" no table is read. Meshes stay empty, so any mesh node then fails in
  // readNodes.
  if (document.HasMember("buffers")) {
    if (readTables(document) == ModelFileOutcome::StopConstruction) {
      return ModelFileOutcome::StopConstruction;
    }
  }
  if (readNodes(document) == ModelFileOutcome::StopConstruction) return ModelFileOutcome::StopConstruction;
  // Runs only for the first file, and only when a skin read there, or an earlier call, has made
  // the model skinned.
  if (fileIndex_ == 0 && model_.skinned) readAnimation(document);
  return ModelFileOutcome::NextFile;
}

ModelFileOutcome GltfModelFile::readTables(const model_json::Document& document) {
  const JsonValue& buffers = document["buffers"];
  // An external buffer returns StopConstruction rather than NextFile, because only the GLB's own
  // binary chunk can be read.
  for (JsonSize i = 0; i < buffers.Size(); ++i) {
    if (buffers[i].HasMember("uri")) {
      VXLog("external buffers in GLTF files are not supported. Found while loading %s", path_.c_str());
      return ModelFileOutcome::StopConstruction;
    }
  }
  // The order matters: accessors are checked against the views already read. Without
  // "bufferViews", every accessor fails its view check.
  if (document.HasMember("bufferViews")) readBufferViews(document["bufferViews"], buffers.Size());
  if (document.HasMember("accessors")) readAccessors(document["accessors"]);
  if (document.HasMember("materials")) readMaterials(document["materials"]);
  if (document.HasMember("meshes")) readMeshes(document["meshes"]);
  return ModelFileOutcome::NextFile;
}

void GltfModelFile::readBufferViews(const JsonValue& views, JsonSize bufferCount) {
  bufferViews_.reserve(views.Size());
  for (JsonSize i = 0; i < views.Size(); ++i) {
    const JsonValue& entry = views[i];
    const int32_t buffer = entry["buffer"].GetInt();
    BufferView view;
    view.byteLength = entry["byteLength"].GetInt64();
    view.byteOffset = entry["byteOffset"].GetInt64();
    if (entry.HasMember("byteStride")) {
      view.byteStride = entry["byteStride"].GetInt();
      // Only a positive stride is required. A stride smaller than the element size is still kept
      // inside the view by the last-element check in readAccessors.
      if (view.byteStride <= 0) fail("buffer view %u has a byte stride of %lld", i, view.byteStride);
    }
    // buffer must name one of the listed buffers. Since every view lies in the single binary
    // chunk, each range is checked against the chunk alone.
    if (buffer < 0 || static_cast<JsonSize>(buffer) >= bufferCount) {
      fail("buffer view %u names buffer %d of %u", i, buffer, bufferCount);
    }
    const uint64_t size = binary_.size();
    // The offset is checked against the size first, then the length against what remains, so no
    // sum can overflow. With a chunk of 100 bytes and offset 90, a length of 20 fails because 20 >
    // 10.
    if (view.byteOffset < 0 || view.byteLength < 0 || static_cast<uint64_t>(view.byteOffset) > size ||
        static_cast<uint64_t>(view.byteLength) > size - static_cast<uint64_t>(view.byteOffset)) {
      fail("buffer view %u (offset %lld, length %lld) lies outside the binary chunk of %llu bytes", i,
           view.byteOffset, view.byteLength, static_cast<unsigned long long>(size));
    }
    bufferViews_.push_back(view);
  }
}

void GltfModelFile::readAccessors(const JsonValue& accessors) {
  accessors_.reserve(accessors.Size());
  for (JsonSize i = 0; i < accessors.Size(); ++i) {
    const JsonValue& entry = accessors[i];
    if (entry.HasMember("sparse")) fail("accessor %u is sparse, which this reader does not read", i);
    if (!entry.HasMember("bufferView")) fail("accessor %u has no buffer view, which this reader needs", i);
    const int32_t viewIndex = entry["bufferView"].GetInt();
    Accessor accessor;
    accessor.componentType = entry["componentType"].GetInt();
    accessor.count = entry["count"].GetInt64();
    // byteOffset defaults to 0 when absent.
    const int64_t byteOffset = entry.HasMember("byteOffset") ? entry["byteOffset"].GetInt64() : 0;
    // A missing "type" leaves componentCount at 1.
    if (entry.HasMember("type")) accessor.componentCount = componentCountOf(entry["type"].GetString());
    accessor.componentSize = componentSizeOf(accessor.componentType);
    if (entry.HasMember("max") && entry.HasMember("min")) {
      float max[3] = {0.0f, 0.0f, 0.0f}, min[3] = {0.0f, 0.0f, 0.0f};
      readNumbers(entry, "max", max, 3);
      readNumbers(entry, "min", min, 3);
      accessor.max = glm::vec3(max[0], max[1], max[2]);
      accessor.min = glm::vec3(min[0], min[1], min[2]);
      // Bounds count as present only when both arrays hold at least three numbers, so scalar and
      // VEC2 accessors never supply bounds.
      accessor.hasBounds = entry["max"].Size() >= 3 && entry["min"].Size() >= 3;
    }

    if (viewIndex < 0 || static_cast<size_t>(viewIndex) >= bufferViews_.size()) {
      fail("accessor %u names buffer view %d of %zu", i, viewIndex, bufferViews_.size());
    }
    if (accessor.count < 0 || byteOffset < 0) {
      fail("accessor %u has count %lld and byte offset %lld", i, accessor.count, byteOffset);
    }
    const BufferView& view = bufferViews_[viewIndex];
    // For example, a float VEC3 is 4 * 3 = 12 bytes.
    const uint64_t elementSize = static_cast<uint64_t>(accessor.componentSize) * accessor.componentCount;
    accessor.stride = view.byteStride > 0 ? static_cast<size_t>(view.byteStride) : elementSize;
    if (accessor.count > 0) {
      // The last element must end inside the view.
      const uint64_t viewLength = static_cast<uint64_t>(view.byteLength);
      const uint64_t offset = static_cast<uint64_t>(byteOffset);
      // The last element starts at offset + (count - 1) * stride and must end inside the view. The
      // test divides instead of multiplying, so a huge count cannot overflow. Example: view 100,
      // offset 4, element 12, stride 16 gives (100 - 4 - 12) / 16 = 5, so at most 6 elements fit.
      if (offset > viewLength || elementSize > viewLength - offset ||
          static_cast<uint64_t>(accessor.count - 1) > (viewLength - offset - elementSize) / accessor.stride) {
        fail("accessor %u (%lld elements of %llu bytes from byte %lld) runs past the end of buffer view %d", i,
             accessor.count, static_cast<unsigned long long>(elementSize), byteOffset, viewIndex);
      }
    }
    // With count 0 the accessor's own offset, which was not checked, is not added, so data still
    // points inside the view.
    accessor.data = reinterpret_cast<const uint8_t*>(binary_.data()) + view.byteOffset +
                    (accessor.count > 0 ? byteOffset : 0);
    accessors_.push_back(accessor);
  }
}

void GltfModelFile::readMaterials(const JsonValue& materials) {
  materials_.reserve(materials.Size());
  for (JsonSize i = 0; i < materials.Size(); ++i) {
    std::string name = materials[i]["name"].GetString();
    // "discard" is recognised before any remapping, so the remap table neither renames it nor maps
    // another name to it.
    if (name == "discard") {
      discardMaterial_ = static_cast<int32_t>(i);
      // The discard material still takes a slot, so glTF material indices keep lining up with
      // materials_. Its value 0 is never used, because its primitives are skipped.
      materials_.push_back(0);
      continue;
    }
    // The context's Lua remap table may rename a material before the lookup. A missing or
    // non-string entry keeps the file's name.
    if (context_.materialRemap.isTable()) {
      LuaRef remapped = context_.materialRemap[name];
      if (remapped.isString()) name = remapped.cast<std::string>();
    }
    const int32_t index = static_cast<int32_t>(context_.materialTable.materialIndexForName(name));
    // An unknown name logs a warning and falls back to engine material 0 instead of failing the
    // file.
    if (index < 0) {
      VXLog("WARNING: material not found:%s for model:%s", name.c_str(), path_.c_str());
      materials_.push_back(0);
    } else {
      materials_.push_back(index);
    }
  }
}

void GltfModelFile::readMeshes(const JsonValue& meshes) {
  // There is one entry per glTF mesh even when all its primitives are skipped, so the mesh indices
  // in nodes keep lining up.
  meshes_.resize(meshes.Size());
  for (JsonSize m = 0; m < meshes.Size(); ++m) {
    const JsonValue& primitives = meshes[m]["primitives"];
    for (JsonSize p = 0; p < primitives.Size(); ++p) {
      const JsonValue& entry = primitives[p];
      if (entry.HasMember("mode")) {
        const int mode = entry["mode"].GetInt();
        // glTF mode 4 is triangles. Any other mode skips that primitive with a warning, and a
        // primitive without "mode" is read as triangles.
        if (mode != 4) {
          VXLog("WARNING: only triangles supported, primitives of type:%d will be skipped in GLTF file:%s",
                mode, path_.c_str());
          continue;
        }
      }
      // What this reader needs of a primitive, named when it is missing.
      auto required = [&](const JsonValue& object, const char* key, const char* of) -> const JsonValue& {
        if (!object.IsObject() || !object.HasMember(key)) {
          fail("primitive %u of mesh %u has no \"%s\"%s, which this reader needs", p, m, key, of);
        }
        return object[key];
      };
      Primitive primitive;
      // indices, material, POSITION and NORMAL are all required. A primitive missing any of them
      // fails the whole file, not just itself.
      primitive.indices = required(entry, "indices", "").GetInt();
      primitive.material = required(entry, "material", "").GetInt();
      const JsonValue& attributes = required(entry, "attributes", "");
      primitive.position = required(attributes, "POSITION", " attribute").GetInt();
      primitive.normal = required(attributes, "NORMAL", " attribute").GetInt();
      if (attributes.HasMember("TEXCOORD_0")) {
        primitive.texCoord = attributes["TEXCOORD_0"].GetInt();
        // Set while the mesh table is read, before any triangle is built, so it affects every
        // primitive. A primitive without UVs then gets zero UVs, their determinant is 0, and its
        // tangent falls back to the first edge.
        model_.hasTexCoords = true;
      }
      if (attributes.HasMember("WEIGHTS_0")) primitive.weights = attributes["WEIGHTS_0"].GetInt();
      if (attributes.HasMember("JOINTS_0")) primitive.joints = attributes["JOINTS_0"].GetInt();
      if (entry.HasMember("targets")) {
        const JsonValue& targets = entry["targets"];
        for (JsonSize t = 0; t < targets.Size(); ++t) {
          // Each morph target needs both a POSITION and a NORMAL accessor.
          primitive.targets.emplace_back(required(targets[t], "POSITION", " in a morph target").GetInt(),
                                         required(targets[t], "NORMAL", " in a morph target").GetInt());
        }
        // The model keeps the largest target count of any primitive.
        model_.morphTargetCount =
            std::max(model_.morphTargetCount, static_cast<int32_t>(primitive.targets.size()));
      }
      meshes_[m].push_back(std::move(primitive));
    }
  }
}

ModelFileOutcome GltfModelFile::readNodes(const model_json::Document& document) {
  // A file without nodes reads as one with an empty list: root indices of its scenes then fail.
  static const JsonValue kNoNodes(model_json::kArrayType);
  const JsonValue& nodes = document.HasMember("nodes") ? document["nodes"] : kNoNodes;

  // Camera nodes are found by name anywhere in the list, whatever their parent. They are read with
  // their own local transform only.
  for (JsonSize i = 0; i < nodes.Size(); ++i) {
    const JsonValue& node = nodes[i];
    if (!node.HasMember("name")) continue;
    const std::string_view name = node["name"].GetString();
    if (name == "icon_camera" || name == "icon_camera2") {
      applyIconCameraNode(model_, std::string(name), readNodeTransform(node));
    }
  }

  if (document.HasMember("scenes")) {
    const JsonValue& scenes = document["scenes"];
    for (JsonSize s = 0; s < scenes.Size(); ++s) {
      if (!scenes[s].HasMember("nodes")) continue;
      const JsonValue& roots = scenes[s]["nodes"];
      for (JsonSize r = 0; r < roots.Size(); ++r) {
        const JsonValue& node = element(nodes, roots[r].GetInt());
        // Only named root leaves without a mesh are special nodes; each is read with its local
        // transform.
        if (node.HasMember("children") || node.HasMember("mesh") || !node.HasMember("name")) continue;
        applyRootSpecialNode(model_, node["name"].GetString(), readNodeTransform(node));
      }
    }
  }

  reserveForMeshNodes(nodes);
  for (JsonSize i = 0; i < nodes.Size(); ++i) {
    const JsonValue& node = nodes[i];
    if (!node.HasMember("mesh")) continue;
    // A node named exactly "shadowVolume" sends its mesh's triangles to shadowVolumeFaces instead
    // of faces.
    const bool shadowVolume =
        node.HasMember("name") && std::string_view(node["name"].GetString()) == "shadowVolume";
    // The skin is read when its mesh node is reached, before that node's primitives are built, so
    // those primitives see the joints and skinned flag it sets.
    if (fileIndex_ == 0 && node.HasMember("skin")) {
      if (readSkin(document, nodes, node["skin"].GetInt()) == ModelFileOutcome::StopConstruction) {
        return ModelFileOutcome::StopConstruction;
      }
    }
    const int32_t mesh = node["mesh"].GetInt();
    if (mesh < 0 || static_cast<size_t>(mesh) >= meshes_.size()) {
      fail("node %u names mesh %d of %zu", i, mesh, meshes_.size());
    }
    for (size_t p = 0; p < meshes_[mesh].size(); ++p) {
      const Primitive& primitive = meshes_[mesh][p];
      if (discardMaterial_ >= 0 && primitive.material == discardMaterial_) continue;
      const auto key = std::make_tuple(mesh, p, shadowVolume);
      const auto found = built_.find(key);
      // A repeat is used only while the skinned flag matches the first build, because skinning
      // changes each face's bone fields. A mesh built before a skin was read is built again after
      // it.
      if (found != built_.end() && found->second.skinned == model_.skinned) {
        copyPrimitive(found->second);
        continue;
      }
      const BuiltPrimitive built = addPrimitive(primitive, shadowVolume);
      // Only builds that landed in a list are remembered. A primitive skipped as non-finite, or a
      // discarded shadow-volume primitive, is built again each time it is drawn.
      if (built.home) built_[key] = built;
    }
  }
  return ModelFileOutcome::NextFile;
}

void GltfModelFile::reserveForMeshNodes(const JsonValue& nodes) {
  // Capacity for every triangle the mesh nodes can add, taken once: growing the face lists
  // primitive by primitive moved every face made so far at each doubling, and the dropped blocks'
  // pages were faulted in for nothing. Capacity that stays unused is never touched. A mesh drawn
  // again is stored once in faces and in the shadow volume; the complete list, once separated,
  // copies every drawing.
  size_t visible = 0, storedVisible = 0, storedShadow = 0;
  std::vector<uint8_t> counted(meshes_.size(), 0);  // bit 1: seen as a visible node, bit 2: as a shadow volume
  for (JsonSize i = 0; i < nodes.Size(); ++i) {
    const JsonValue& node = nodes[i];
    // Unlike readNodes, this pass skips a malformed mesh or name instead of failing; the real read
    // refuses it later.
    if (!node.HasMember("mesh") || !node["mesh"].IsInt()) continue;
    const int32_t mesh = node["mesh"].GetInt();
    if (mesh < 0 || static_cast<size_t>(mesh) >= meshes_.size()) continue;  // refused when it is read
    const bool shadowVolume = node.HasMember("name") && node["name"].IsString() &&
                              std::string_view(node["name"].GetString()) == "shadowVolume";
    const uint8_t bit = shadowVolume ? 2 : 1;
    // Only the first node of each kind that draws a mesh adds to the stored counts, matching the
    // repeats in copyPrimitive. For example, one 100-triangle mesh drawn by three visible nodes
    // gives storedVisible 100 and visible 300.
    const bool first = (counted[static_cast<size_t>(mesh)] & bit) == 0;
    counted[static_cast<size_t>(mesh)] |= bit;
    for (const Primitive& primitive : meshes_[mesh]) {
      // A count of indices divided by 3 is the number of triangles that addPrimitive makes. An
      // invalid index accessor adds nothing here and fails later.
      if (primitive.indices < 0 || static_cast<size_t>(primitive.indices) >= accessors_.size()) continue;
      const size_t triangles = static_cast<size_t>(std::max<int64_t>(0, accessors_[primitive.indices].count / 3));
      if (!shadowVolume) visible += triangles;
      if (first) (shadowVolume ? storedShadow : storedVisible) += triangles;
    }
  }
  reserveMore(model_.faces, storedVisible);
  // completeFaces' own list is reserved only once it is already separated from faces.
  if (model_.completeFaces.separated()) reserveMore(model_.completeFaces.own(), visible);
  reserveMore(model_.shadowVolumeFaces, storedShadow);
}

ModelFileOutcome GltfModelFile::readSkin(const model_json::Document& document, const JsonValue& nodes,
                                         int32_t skinIndex) {
  const JsonValue& skin = element(document["skins"], skinIndex);
  const int32_t matricesIndex = skin["inverseBindMatrices"].GetInt();
  const JsonValue& joints = skin["joints"];
  const JsonSize jointCount = joints.Size();
  // Too many joints stops construction of the model instead of failing just this file.
  if (jointCount > static_cast<JsonSize>(Model::kMaxJoints)) {
    VXLog("ERROR loading GLTF file, too many bones: %d (of %d allowed) file:%s", static_cast<int>(jointCount),
          Model::kMaxJoints, path_.c_str());
    return ModelFileOutcome::StopConstruction;
  }

  // Everything is checked and built aside first; the model changes only once the skin is whole.
  const Accessor& matrices = floatAccessor(matricesIndex, 16, "inverse bind matrices");
  // Fewer matrices than joints fails the file. Extra matrices are ignored.
  if (matrices.count < static_cast<int64_t>(jointCount)) {
    fail("skin %d has %u joints but %lld inverse bind matrices", skinIndex, jointCount, matrices.count);
  }
  std::map<int32_t, int32_t> jointByNode;
  std::vector<int32_t> jointNodes;
  for (JsonSize j = 0; j < jointCount; ++j) {
    const int32_t node = joints[j].GetInt();
    if (node < 0 || static_cast<JsonSize>(node) >= nodes.Size()) {
      fail("joint %u of skin %d names node %d of %u", j, skinIndex, node, nodes.Size());
    }
    // When a node is listed twice, it keeps its last joint index in the map but appears twice in
    // jointNodes.
    jointByNode[node] = static_cast<int32_t>(j);
    jointNodes.push_back(node);
  }

  ModelBone root;
  std::map<std::string, int32_t> names;
  std::vector<std::pair<std::string, NodeTransform>> bonePlaceholders;
  // An empty joint list builds no bone and leaves skinned and the bone tables unchanged.
  if (!jointByNode.empty()) {
    std::set<int32_t> visited;
    // Merged into the reader's map before buildBone, which looks up each joint there. This map
    // belongs to the reader, not to the model.
    for (const auto& [node, joint] : jointByNode) jointByNode_[node] = joint;
    // The tree is rooted at the first listed joint. Joints that cannot be reached from it through
    // children get no bone in the tree.
    buildBone(nodes, jointNodes.front(), root, visited, names, bonePlaceholders);
  }

  for (JsonSize j = 0; j < jointCount; ++j) {
    glm::mat4 matrix;
    // Copied straight from the chunk, because glm::mat4 and glTF share the column-major layout.
    std::memcpy(&matrix, matrices.elementAt(j), sizeof matrix);
    model_.inverseBindMatrices.push_back(matrix);
    // The translation is taken back through the inverse of the 3x3 part. For example, a 3x3 of 2I
    // with translation (0, -2, 0) gives the offset (0, -1, 0).
    model_.jointBindOffsets.push_back(glm::inverse(glm::mat3(matrix)) * glm::vec3(matrix[3]));
  }
  if (jointByNode.empty()) return ModelFileOutcome::NextFile;
  model_.skinned = true;
  for (auto& [name, joint] : names) model_.jointIndexByName[name] = joint;
  for (auto& [name, transform] : bonePlaceholders) model_.placeholders[name] = transform;
  // Maps the root's joint index to the position it takes in rootBones, read before the push; for
  // the first skin that position is 0.
  model_.rootBoneByJoint[root.jointIndex] = model_.rootBones.size();
  model_.rootBones.push_back(std::move(root));
  return ModelFileOutcome::NextFile;
}

void GltfModelFile::buildBone(const JsonValue& nodes, int32_t nodeIndex, ModelBone& bone,
                              std::set<int32_t>& visited, std::map<std::string, int32_t>& names,
                              std::vector<std::pair<std::string, NodeTransform>>& bonePlaceholders) {
  // Each joint node once: a node met again means a cycle (or a node with two parents).
  if (!visited.insert(nodeIndex).second) fail("joint node %d appears twice in the bone tree", nodeIndex);
  const JsonValue& node = element(nodes, nodeIndex);
  const NodeTransform transform = readNodeTransform(node);
  // Every node reached here is a joint: the root is the skin's first joint, and children are
  // followed only when jointByNode_ holds them.
  bone.jointIndex = jointByNode_.at(nodeIndex);
  bone.rotation = transform.rotation;
  bone.translation = transform.translation;
  // When two joints share a name, the one visited last wins.
  if (node.HasMember("name")) names[node["name"].GetString()] = bone.jointIndex;
  if (!node.HasMember("children")) return;
  const JsonValue& children = node["children"];
  for (JsonSize c = 0; c < children.Size(); ++c) {
    const int32_t childIndex = children[c].GetInt();
    if (jointByNode_.count(childIndex)) {
      bone.children.emplace_back();
      buildBone(nodes, childIndex, bone.children.back(), visited, names, bonePlaceholders);
      continue;
    }
    // A named child that is not a joint becomes a placeholder attached to this bone, with the
    // child's local transform. Unnamed non-joint children, and anything below them, are ignored.
    const JsonValue& child = element(nodes, childIndex);
    if (!child.HasMember("name")) continue;
    NodeTransform placeholder = readNodeTransform(child);
    placeholder.jointIndex = bone.jointIndex;
    bonePlaceholders.emplace_back(child["name"].GetString(), placeholder);
  }
}

// Every typed access goes through here, so a bad index fails with its use named, as in "index
// accessor 7 of 5".
const Accessor& GltfModelFile::accessor(int32_t index, const char* use) const {
  if (index < 0 || static_cast<size_t>(index) >= accessors_.size()) {
    fail("%s accessor %d of %zu", use, index, accessors_.size());
  }
  return accessors_[index];
}

const Accessor& GltfModelFile::floatAccessor(int32_t index, int32_t components, const char* use) const {
  const Accessor& found = accessor(index, use);
  // Float components are required, and at least the given count of them. More are allowed: a float
  // VEC4 passes a three-component check, and readVec3 reads its first three.
  if (found.componentType != kComponentFloat || found.componentCount < components) {
    fail("%s accessor %d holds %d components of type %d, %d floats expected", use, index,
         found.componentCount, found.componentType, components);
  }
  return found;
}

const Accessor& GltfModelFile::normalisedAccessor(int32_t index, int32_t components, const char* use) const {
  const Accessor& found = accessor(index, use);
  // A texture-coordinate or weight accessor may be float, unsigned byte or unsigned short, with
  // enough components.
  if (!isNormalisedOrFloat(found.componentType) || found.componentCount < components) {
    fail("%s accessor %d holds %d components of type %d, %d floats or normalised integers expected", use,
         index, found.componentCount, found.componentType, components);
  }
  return found;
}

GltfModelFile::BuiltPrimitive GltfModelFile::addPrimitive(const Primitive& primitive, bool shadowVolume) {
  // The whole primitive is checked before its first triangle is made.
  const Accessor& indices = accessor(primitive.indices, "index");
  const Accessor& positions = floatAccessor(primitive.position, 3, "POSITION");
  const Accessor& normals = floatAccessor(primitive.normal, 3, "NORMAL");
  const Accessor* texCoords =
      primitive.texCoord >= 0 ? &normalisedAccessor(primitive.texCoord, 2, "TEXCOORD_0") : nullptr;
  // Joints and weights are read only for the model's own skinned geometry. A file attached to a
  // bone ignores its own joints and binds every corner to attachBone_.
  const bool readBones = model_.skinned && attachBone_ < 0 && primitive.joints >= 0;
  const Accessor* joints = readBones ? &accessor(primitive.joints, "JOINTS_0") : nullptr;
  const Accessor* weights =
      readBones && primitive.weights >= 0 ? &normalisedAccessor(primitive.weights, 1, "WEIGHTS_0") : nullptr;
  std::vector<std::pair<const Accessor*, const Accessor*>> targets;
  for (const auto& [position, normal] : primitive.targets) {
    targets.emplace_back(&floatAccessor(position, 3, "morph POSITION"), &floatAccessor(normal, 3, "morph NORMAL"));
  }
  // Checked against materials_, which is empty when the file has no materials, so any such
  // primitive fails.
  if (primitive.material < 0 || static_cast<size_t>(primitive.material) >= materials_.size()) {
    fail("primitive names material %d of %zu", primitive.material, materials_.size());
  }

  // Every vertex index, read once, must name an element of every accessor read through it.
  const int64_t triangleCount = indices.count / 3;
  std::vector<uint32_t>& cornerIndices = cornerIndices_;
  const auto [smallestIndex, largestIndex] = readIndices(indices, triangleCount * 3, cornerIndices);
  // Only a signed index type can produce a negative value. It is refused before anything is built.
  if (smallestIndex < 0) fail("vertex index %lld is negative", smallestIndex);
  // With no triangles largestIndex is -1, so every accessor passes.
  auto checkCovers = [&](const Accessor* read, const char* use) {
    if (read && largestIndex >= read->count) {
      fail("vertex index %lld is past the %lld elements of the %s accessor", largestIndex, read->count, use);
    }
  };
  checkCovers(&positions, "POSITION");
  checkCovers(&normals, "NORMAL");
  checkCovers(texCoords, "TEXCOORD_0");
  checkCovers(joints, "JOINTS_0");
  checkCovers(weights, "WEIGHTS_0");
  for (const auto& [position, normal] : targets) {
    checkCovers(position, "morph POSITION");
    checkCovers(normal, "morph NORMAL");
  }

  // Positions that are not finite would give the model infinite bounds and NaN triangles: the
  // primitive is left out.
  glm::vec3 low = positions.min, high = positions.max;
  bool finite = true;
  auto checkFinite = [&finite](const glm::vec3& p) {
    finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
  };
  // Declared bounds are merged as given and replace the scan for bounds. Their own values must
  // still be finite.
  if (positions.hasBounds) {
    checkFinite(low);
    checkFinite(high);
  } else {
    low = glm::vec3(std::numeric_limits<float>::max());
    high = -low;
  }
  // Every position is read, not just those the indices use, so an unused non-finite vertex still
  // drops the primitive.
  for (int64_t i = 0; i < positions.count; ++i) {
    const glm::vec3 p = readVec3(positions, i);
    checkFinite(p);
    if (positions.hasBounds) continue;
    low = glm::min(low, p);
    high = glm::max(high, p);
  }
  for (const auto& [targetPositions, targetNormals] : targets) {
    for (int64_t i = 0; i < targetPositions->count; ++i) checkFinite(readVec3(*targetPositions, i));
  }
  if (!finite) {
    VXLog("ERROR: a primitive of %s has positions that are not finite; it is skipped", path_.c_str());
    return {};
  }
  // The bounds are merged only when there are positions or declared bounds to merge.
  if (positions.count > 0 || positions.hasBounds) {
    model_.boundsMax = glm::max(model_.boundsMax, high);
    model_.boundsMin = glm::min(model_.boundsMin, low);
  }

  const int32_t materialIndex = materials_[primitive.material];
  const VXMaterial* material = context_.materialTable.materialWithIndex(materialIndex);
  // An edge-decal material feeds its triangles to the edge-decal builder. With discardFaces set,
  // its triangles also stay out of faces.
  const bool edgeDecal = material && material->edgeDecal;
  const bool discard = edgeDecal && material->edgeDecalInfo.discardFaces;
  // A secondary joint needs at least two components in both the joint and the weight accessor.
  // Only the first weight is read; the second joint's weight is taken as one minus it.
  const bool jointsHaveSecond = joints && weights && joints->componentCount > 1 && weights->componentCount > 1;
  const bool floatTexCoords = texCoords && texCoords->componentType == kComponentFloat;
  // What the loop below asks of the model, read once: its stores into the faces could otherwise
  // alias the model's fields and make the compiler read them again for every corner.
  const bool skinned = model_.skinned;
  const bool hasTexCoords = model_.hasTexCoords;
  const int64_t jointCount =
      std::min<int64_t>(Model::kMaxJoints, static_cast<int64_t>(model_.inverseBindMatrices.size()));
  // A joint value naming no joint is stored as 0.
  auto jointOrZero = [jointCount](int64_t joint) -> uint8_t {
    return joint >= 0 && joint < jointCount ? static_cast<uint8_t>(joint) : 0;
  };
  // Each vertex's joints and weight, worked out once: a vertex is a corner of several triangles.
  // Only a weight strictly between 0.01 and 0.99 gives the secondary joint.
  std::vector<VertexBones>& vertexBones = vertexBones_;
  if (skinned && attachBone_ < 0 && joints) {
    vertexBones.resize(static_cast<size_t>(largestIndex + 1));
    for (int64_t i = 0; i <= largestIndex; ++i) {
      VertexBones& bones = vertexBones[static_cast<size_t>(i)];
      bones.first = bones.second = jointOrZero(readIntegerComponent(*joints, i, 0));
      bones.secondWeight = 0;
      if (!jointsHaveSecond) continue;
      const float weight = readNormalisedComponent(*weights, i, 0);
      if (weight > 0.01f && weight < 0.99f) {
        bones.second = jointOrZero(readIntegerComponent(*joints, i, 1));
        // For example, a first-joint weight of 0.75 gives (1 - 0.75) * 255 = 63.75, truncated to
        // 63.
        bones.secondWeight = static_cast<uint8_t>(std::clamp(static_cast<int>((1.0f - weight) * 255.0f), 0, 255));
      }
    }
  }

  std::vector<uint32_t>& vertexIds = vertexIds_;
  if (edgeDecal) {
    std::vector<uint64_t>& vertexKeys = vertexKeys_;
    // One key per reachable vertex, turned into ids by a single batch call to positionIds. Each
    // corner below then just indexes vertexIds.
    vertexKeys.resize(static_cast<size_t>(largestIndex + 1));
    for (int64_t i = 0; i <= largestIndex; ++i) {
      vertexKeys[static_cast<size_t>(i)] = edgeDecalPositionKey(readVec3(positions, i));
    }
    vertexIds.resize(vertexKeys.size());
    context_.edgeDecals.positionIds(vertexKeys.data(), vertexKeys.size(), vertexIds.data());
  }

  // Each triangle is made where it stays: shadow volumes in their list, discarded triangles in
  // completeFaces only, the others in faces. completeFaces reads faces' triangles until the first
  // discarded one; from then on it keeps its own, and the triangles of faces are copied to it.
  const bool visible = !shadowVolume && !discard;
  if (!shadowVolume && discard) model_.completeFaces.separate(model_.faces);
  ModelFaceList* home = shadowVolume ? (discard ? nullptr : &model_.shadowVolumeFaces)
                                     : (discard ? &model_.completeFaces.own() : &model_.faces);
  const bool alsoComplete = visible && model_.completeFaces.separated();
  if (!targets.empty()) {
    // Ranges into morphTriangles are 32-bit.
    const size_t added = static_cast<size_t>(triangleCount) * targets.size();
    if (added > std::numeric_limits<uint32_t>::max() - model_.morphTriangles.size()) {
      fail("a primitive has %zu morph triangles, too many for one model", added);
    }
    reserveMore(model_.morphTriangles, added);
  }
  if (home) reserveMore(*home, static_cast<size_t>(triangleCount));
  if (alsoComplete) reserveMore(model_.completeFaces.own(), static_cast<size_t>(triangleCount));
  if (edgeDecal) context_.edgeDecals.reserveForTriangles(static_cast<size_t>(triangleCount));
  ModelFace scratch;
  BuiltPrimitive built;
  // The start is recorded both as a list position, used by the fins, and as a stored position,
  // used by the repeats. The two differ once the list holds repeats.
  if (home) {
    built = {home, home->size(), static_cast<size_t>(triangleCount), home->stored().size(), visible,
             edgeDecal ? material : nullptr, skinned};
  }
  // The primitive's triangles are appended at once and each is written whole in its place: every
  // field below is set for every face (zeroing each face first and growing the list face by face
  // took a tenth of the time of a read).
  const size_t firstIndex = home ? home->size() : 0;
  ModelFace* const out = home ? home->appendUnwritten(static_cast<size_t>(triangleCount)) : nullptr;
  ModelFace* const completeOut =
      alsoComplete ? model_.completeFaces.own().appendUnwritten(static_cast<size_t>(triangleCount)) : nullptr;

  for (int64_t t = 0; t < triangleCount; ++t) {
    // Without a home, each triangle is built in scratch and overwritten by the next. It only feeds
    // the edge-decal builder.
    ModelFace& face = out ? out[t] : scratch;
    // Joints, weights, colours and the padding before materialIndex: zero unless set below.
    static_assert(offsetof(ModelFace, boneIndices) + 20 == offsetof(ModelFace, materialIndex));
    // Clears the 20 bytes from boneIndices through the padding. The static_assert stops the build
    // if a layout change makes this range no longer end exactly at materialIndex.
    std::memset(&face.boneIndices, 0, 20);
    face.materialIndex = materialIndex;
    face.morphTargets = {};
    if (material) {
      std::memcpy(face.colorA, &material->packedColor, 4);
      std::memcpy(face.colorB, &material->packedColorB, 4);
    }
    // The corners are gathered here and the face's vectors are worked out from these copies, not
    // read back from the face (reading a value just stored in pieces waits for the stores).
    glm::vec3 p[3], n[3];
    glm::vec2 uv[3] = {glm::vec2(0.0f), glm::vec2(0.0f), glm::vec2(0.0f)};
    uint32_t ids[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      // The corners are stored in reverse order, so file corner 0 becomes face corner 2. The morph
      // corners below are reversed the same way.
      const int corner = 2 - k;
      const int64_t i = cornerIndices[static_cast<size_t>(t * 3 + k)];
      p[corner] = readVec3(positions, i);
      if (edgeDecal) ids[corner] = vertexIds[static_cast<size_t>(i)];
      n[corner] = readVec3(normals, i);
      if (floatTexCoords) {
        glm::vec2 read;
        std::memcpy(&read, texCoords->elementAt(i), sizeof read);
        // V is flipped: a file UV of (0.25, 0.1) becomes (0.25, 0.9).
        uv[corner] = glm::vec2(read.x, 1.0f - read.y);
      } else if (texCoords) {
        uv[corner] = glm::vec2(readNormalisedComponent(*texCoords, i, 0),
                               1.0f - readNormalisedComponent(*texCoords, i, 1));
      }
      // Unskinned models keep the zero bone fields written above.
      if (!skinned) continue;
      if (attachBone_ >= 0) {
        // Both joint slots name the attach bone and the weight stays 0, so the corner follows that
        // bone alone.
        face.boneIndices[corner][0] = face.boneIndices[corner][1] = static_cast<uint8_t>(attachBone_);
      } else if (joints) {
        const VertexBones& bones = vertexBones[static_cast<size_t>(i)];
        face.boneIndices[corner][0] = bones.first;
        face.boneIndices[corner][1] = bones.second;
        face.boneWeights[corner] = bones.secondWeight;
      }
    }

    const glm::vec3 e1 = p[1] - p[0];
    const glm::vec3 e2 = p[2] - p[0];
    glm::vec3 tangent;
    if (!hasTexCoords) {
      tangent = glm::normalize(e1);
    } else {
      const glm::vec2 d1 = uv[1] - uv[0];
      const glm::vec2 d2 = uv[2] - uv[0];
      const float det = d1.x * d2.y - d2.x * d1.y;
      // Solves e1 = d1.x T + d1.y B and e2 = d2.x T + d2.y B for T, leaving T unnormalised. A
      // determinant below 1e-6, as with degenerate or missing UVs, falls back to the direction of
      // the first edge.
      tangent = std::fabs(det) < 1e-6f ? glm::normalize(e1) : (e1 * d2.y - e2 * d1.y) / det;
    }
    for (int c = 0; c < 3; ++c) {
      face.positions[c] = p[c];
      face.normals[c] = n[c];
      face.texCoords[c] = uv[c];
      // One tangent serves the whole face and is copied to all three corners.
      face.tangents[c] = tangent;
    }
    // On the reversed corners, cross(e2, e1) equals the normal of the file's own corner order:
    // cross(f1 - f0, f2 - f0) expands to the same three cross products.
    face.faceNormal = glm::normalize(glm::cross(e2, e1));

    if (!targets.empty()) {
      std::vector<MorphTriangle>& morphTriangles = model_.morphTriangles;
      // The face names its range in morphTriangles as a start and a count. With 2 targets and 100
      // morph triangles already present, this face's range is {100, 2}, one MorphTriangle per
      // target.
      face.morphTargets = {static_cast<uint32_t>(morphTriangles.size()), static_cast<uint32_t>(targets.size())};
      for (size_t m = 0; m < targets.size(); ++m) {
        MorphTriangle& morph = morphTriangles.emplace_back();
        for (int k = 0; k < 3; ++k) {
          const int64_t i = cornerIndices[static_cast<size_t>(t * 3 + k)];
          morph.positions[2 - k] = readVec3(*targets[m].first, i);
          morph.normals[2 - k] = readVec3(*targets[m].second, i);
        }
      }
    }

    if (edgeDecal) {
      // The fin builder receives the face's position in its list (firstIndex + t), the ids of the
      // three corners, and the material.
      context_.edgeDecals.addTriangle(model_, home, firstIndex + static_cast<size_t>(t), face, ids, *material);
    }
    // The finished face is also copied whole into completeFaces' own list.
    if (completeOut) completeOut[t] = face;
  }
  // built keeps a null home when the triangles went to no list.
  return built;
}

void GltfModelFile::copyPrimitive(const BuiltPrimitive& built) {
  // The same triangles, in the same order, through the same lists and fins as when they were
  // built; the bounds already hold them. The list names its stored triangles again instead of
  // copying them (copying each drawing's triangles was most of the time of reading a file whose
  // nodes instance a few meshes).
  if (built.count == 0) return;
  ModelFaceList& home = *built.home;
  // The stored triangles are listed again at the end of the list without new storage. For example,
  // firstStored 40 with count 10 adds positions that show stored faces 40 to 49.
  home.appendRepeat(built.firstStored, built.count);
  const ModelFace* const faces = home.stored().data() + built.firstStored;
  if (built.visible && model_.completeFaces.separated()) {
    ModelFaceList& complete = model_.completeFaces.own();
    reserveMore(complete, built.count);
    // completeFaces' own list holds its own storage, so it needs real copies.
    std::memcpy(complete.appendUnwritten(built.count), faces, built.count * sizeof(ModelFace));
  }
  if (built.edgeDecal) {
    // A fin reads its face through the list: the first drawing's position shows the same face.
    context_.edgeDecals.reserveForTriangles(built.count);
    for (size_t t = 0; t < built.count; ++t) {
      context_.edgeDecals.addTriangle(model_, &home, built.first + t, faces[t], *built.edgeDecal);
    }
  }
}

void GltfModelFile::readAnimation(const model_json::Document& document) {
  if (!document.HasMember("animations")) return;
  const JsonValue& animations = document["animations"];
  if (animations.Size() == 0) return;
  // Only the first animation is read; the others are ignored.
  const JsonValue& animation = animations[0];
  const JsonValue& channels = animation["channels"];
  const JsonValue& samplers = animation["samplers"];

  for (JsonSize c = 0; c < channels.Size(); ++c) {
    const JsonValue& channel = channels[c];
    const int32_t samplerIndex = channel["sampler"].GetInt();
    const JsonValue& target = channel["target"];
    const int32_t node = target["node"].GetInt();
    const std::string_view targetPath = target["path"].GetString();
    const JsonValue& sampler = element(samplers, samplerIndex);
    const Accessor& times = floatAccessor(sampler["input"].GetInt(), 1, "animation input");
    const int32_t valuesIndex = sampler["output"].GetInt();
    const Accessor& values = accessor(valuesIndex, "animation output");
    // The time and value counts must be equal. A cubic-spline sampler, which stores three values
    // per key, fails this test and its channel is skipped.
    if (times.count != values.count) {
      VXLog("ERROR:timeAccessor->count != valueAccessor->count in %s. This could mean there is a gap between key "
            "frames, or that it is using beizer interpolation. Only linear or constant interpolation is supported.",
            path_.c_str());
      continue;
    }
    const bool translation = targetPath == "translation";
    const bool rotation = targetPath == "rotation";
    const bool floatRotation = rotation && values.componentType == kComponentFloat;
    // These calls only validate. A wrong translation type fails the whole file, while a rotation
    // that is not float is logged for each key below.
    if (translation) floatAccessor(valuesIndex, 3, "translation");
    if (floatRotation) floatAccessor(valuesIndex, 4, "rotation");
    // A node with no joint is reported at every key, not once.
    const auto joint = jointByNode_.find(node);

    for (int64_t k = 0; k < times.count; ++k) {
      // Times are frame numbers counted from 1; a time that names no 32-bit frame is skipped.
      const double time = readFloatComponent(times, k, 0);
      if (!std::isfinite(time)) continue;
      // For example, time 1.0 is frame 0 and 2.4 is frame 1, while 0.2 rounds to frame -1 and is
      // clamped to frame 0.
      const double frameNumber = std::round(time) - 1.0;
      if (frameNumber > static_cast<double>(std::numeric_limits<int32_t>::max())) continue;
      const int32_t frame = frameNumber > 0.0 ? static_cast<int32_t>(frameNumber) : 0;

      auto keyFrame = model_.keyFrames.find(frame);
      if (keyFrame == model_.keyFrames.end()) {
        // A frame is created the first time any channel mentions it. Later channels write into
        // that same frame's bones.
        keyFrame = model_.keyFrames.emplace(frame, ModelKeyFrame::restPose(model_.rootBones)).first;
      }
      ModelBone* bone = joint == jointByNode_.end() ? nullptr : keyFrame->second.bone(joint->second);
      if (!bone) {
        VXLog("could not find bone with node index %d. Pelmora requires that all bones are in a heirachy with a "
              "single root/body bone at the top level.",
              node);
        continue;
      }
      // A "scale" or "weights" path writes nothing, but the key frame is still created.
      if (translation) {
        bone->translation = readVec3(values, k);
      } else if (rotation) {
        if (!floatRotation) {
          VXLog("unsupported rotation type:%d", values.componentType);
          continue;
        }
        // glTF's x, y, z, w order goes into glm's w-first constructor.
        bone->rotation = glm::quat(readFloatComponent(values, k, 3), readFloatComponent(values, k, 0),
                                   readFloatComponent(values, k, 1), readFloatComponent(values, k, 2));
      }
    }
  }
}

}  // namespace

ModelFileOutcome readModelFile(Model& model, ModelFileContext& context, const std::string& path, int fileIndex,
                               const std::string& boneName) {
  // A missing or empty file logs a message and returns NextFile, so the caller moves on.
  if (fileSizeAtPath(path) < 1) {
    VXLog("Can't find model file at path:%s", path.c_str());
    return ModelFileOutcome::NextFile;
  }
  // Any file that is not .glb is passed over without a message.
  if (fileExtensionFromPath(path) != ".glb") return ModelFileOutcome::NextFile;

  const std::string fileName = fileNameFromPath(path);
  // The names of several files are joined: names a and then b give "a + b".
  model.name = model.name.empty() ? fileName : model.name + " + " + fileName;

  int attachBone = -1;
  // Only a later file can attach to a bone, and only to a joint name that an earlier skin set. An
  // unknown name leaves the file unattached (-1) without a message.
  if (fileIndex > 0 && !boneName.empty()) {
    auto joint = model.jointIndexByName.find(boneName);
    if (joint != model.jointIndexByName.end()) attachBone = joint->second;
  }

  // Only ModelFileError is caught here. A parse error or a non-object root returns NextFile
  // through its own branch.
  try {
    // contents, and every accessor's data, point into bytes, which lives until the end of this try
    // block.
    const std::string bytes = getFileContents(path);
    const GlbContents contents = splitContainer(bytes);
    model_json::Document document;
    document.Parse<kModelJsonParseFlags>(contents.json.data(), contents.json.size());
    if (document.HasParseError()) {
      VXLog("error parsing json within glb file %s", path.c_str());
      return ModelFileOutcome::NextFile;
    }
    // A JSON root that is not an object is skipped without a message.
    if (!document.IsObject()) return ModelFileOutcome::NextFile;
    GltfModelFile file(model, context, path, fileIndex, attachBone);
    return file.read(document, contents.binary);
  } catch (const ModelFileError& error) {
    VXLog("failed to load GLTF file, probably due to it missing some expected data. Did you remember to assign "
          "materials? %s - %s\n",
          path.c_str(), error.what());
    // A failed file still returns NextFile. Triangles and tables added before the throw stay in
    // the model.
    return ModelFileOutcome::NextFile;
  }
}
