/*
 * Turns a GlbDocument, filled by its add calls with meshes, nodes, skins and animation channels,
 * into the bytes of a binary glTF 2.0 file. toGlb walks the meshes, then the skins, then the
 * channels, and each of them pushes arrays into one BufferBuilder. That builder grows the binary
 * chunk and the JSON lists of buffer views and accessors together, so the index it returns is the
 * item's position in those lists. All JSON is put together as text by the small number, quoted,
 * object and array helpers. Material names get indices in the order the primitives first use them.
 * writeFile saves the result and creates any missing parent folders.
 */
#include "GlbWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

namespace modelgen {
namespace {

// These are the glTF componentType codes. componentTypeOf maps each ComponentFormat onto one of
// them.
constexpr int kUnsignedByte = 5121;
constexpr int kShort = 5122;
constexpr int kUnsignedShort = 5123;
constexpr int kUnsignedInt = 5125;
constexpr int kFloat = 5126;

// %.9g keeps nine significant digits, which is enough for any float to read back unchanged. For
// example, 0.1f prints as 0.100000001.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b" with the outer quotes
// added.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// {"a":1,"b":2} from already written values.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  // Each value is inserted verbatim, so the caller passes text that is already JSON (a quoted
  // string, a number, a nested object or array). Order is kept, duplicate keys are not checked,
  // and an empty list gives {}.
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ",";
    out += quoted(members[i].first) + ":" + members[i].second;
  }
  return out + "}";
}

std::string array(const std::vector<std::string>& values) {
  // Values are inserted verbatim, as in object. An empty list gives [].
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += values[i];
  }
  return out + "]";
}

template <typename T>
std::string numbers(const T* values, int count) {
  std::vector<std::string> items;
  // Callers pass &v.x of glm vectors and matrices, which reads the components as consecutive
  // values.
  for (int i = 0; i < count; ++i) items.push_back(number(values[i]));
  return array(items);
}

template <typename T>
void append(std::string& bytes, const T& value) {
  // Copies the value's object representation byte for byte, in the machine's own byte order.
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

int componentTypeOf(ComponentFormat format) {
  switch (format) {
    case ComponentFormat::UnsignedByteNormalised: return kUnsignedByte;
    case ComponentFormat::UnsignedShortNormalised: return kUnsignedShort;
    case ComponentFormat::ShortNormalised: return kShort;
    // Float, and any format without its own case, maps to FLOAT.
    default: return kFloat;
  }
}

// Appends `count` components in `format`: normalised integers are rounded from the floats.
void appendComponents(std::string& bytes, const float* values, int count, ComponentFormat format) {
  // Values are clamped before rounding. For example, 0.5 as UnsignedByteNormalised gives
  // lround(127.5) = 128, and -1.2 as ShortNormalised clamps to -1 and gives -32767.
  for (int i = 0; i < count; ++i) {
    const float v = values[i];
    switch (format) {
      case ComponentFormat::UnsignedByteNormalised:
        append(bytes, static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
        break;
      case ComponentFormat::UnsignedShortNormalised:
        append(bytes, static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)));
        break;
      case ComponentFormat::ShortNormalised:
        append(bytes, static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
        break;
      default: append(bytes, v);
    }
  }
}

// Builds the binary chunk and the JSON tables of views and accessors as arrays are added.
class BufferBuilder {
 public:
  // A new buffer view holding `bytes` (4-byte aligned in the chunk).
  int addView(const std::string& bytes, int stride = 0) {
    while (binary_.size() % 4) binary_ += '\0';
    // The padding runs before the offset is read, so every view starts on a 4-byte boundary. After
    // a 6-byte view the binary is padded to 8, and the next view's byteOffset is 8.
    std::vector<std::pair<std::string, std::string>> members = {
        {"buffer", "0"},
        {"byteOffset", std::to_string(binary_.size())},
        {"byteLength", std::to_string(bytes.size())}};
    // byteStride is written only for interleaved views. A stride of 0 leaves it out, which glTF
    // reads as tightly packed.
    if (stride) members.emplace_back("byteStride", std::to_string(stride));
    views_.push_back(object(members));
    binary_ += bytes;
    // views_ grows one entry per call, so this position is the view's glTF index.
    return static_cast<int>(views_.size()) - 1;
  }

  // min and max must already be JSON arrays, as numbers() makes them. An empty string leaves the
  // member out.
  int addAccessor(int view, size_t byteOffset, int componentType, const char* type, size_t count,
                  bool normalised = false, const std::string& minimum = "", const std::string& maximum = "") {
    std::vector<std::pair<std::string, std::string>> members = {
        {"bufferView", std::to_string(view)},
        {"componentType", std::to_string(componentType)},
        {"count", std::to_string(count)},
        {"type", quoted(type)}};
    // An offset of 0 is left out, since 0 is glTF's default.
    if (byteOffset) members.emplace_back("byteOffset", std::to_string(byteOffset));
    if (normalised) members.emplace_back("normalized", "true");
    if (!minimum.empty()) members.emplace_back("min", minimum);
    if (!maximum.empty()) members.emplace_back("max", maximum);
    accessors_.push_back(object(members));
    return static_cast<int>(accessors_.size()) - 1;
  }

  // A packed array of its own: a view and an accessor.
  int addPacked(const std::string& bytes, int componentType, const char* type, size_t count,
                bool normalised = false) {
    // Gives the bytes a view without a stride, then an accessor at offset 0 of that view.
    return addAccessor(addView(bytes), 0, componentType, type, count, normalised);
  }

  const std::string& binary() const { return binary_; }
  const std::vector<std::string>& views() const { return views_; }
  const std::vector<std::string>& accessors() const { return accessors_; }

 private:
  // binary_ grows only in addView. views_ and accessors_ hold finished JSON objects whose
  // positions are their glTF indices.
  std::string binary_;
  std::vector<std::string> views_;
  std::vector<std::string> accessors_;
};

// The "min" and "max" of a POSITION accessor (glTF asks them of every one, morph targets' too).
std::pair<std::string, std::string> positionBounds(const std::vector<glm::vec3>& positions) {
  // Starting at the float extremes lets the first point set both bounds.
  glm::vec3 low(std::numeric_limits<float>::max()), high(-std::numeric_limits<float>::max());
  for (const glm::vec3& p : positions) {
    low = glm::min(low, p);
    high = glm::max(high, p);
  }
  // With no points, the bounds become zeros instead of the float extremes.
  if (positions.empty()) low = high = glm::vec3(0.0f);
  return {numbers(&low.x, 3), numbers(&high.x, 3)};
}

// Copies the positions out of the vertices and reuses the vec3 overload.
std::pair<std::string, std::string> positionBounds(const std::vector<Vertex>& vertices) {
  std::vector<glm::vec3> positions;
  for (const Vertex& v : vertices) positions.push_back(v.position);
  return positionBounds(positions);
}

// The "attributes" members and "indices" of one primitive, its arrays added to `buffers`. Every
// primitive of a mesh must have the same number of morph targets: a primitive with fewer than
// `targetCount` gets targets that move nothing.
std::string writePrimitive(const Primitive& primitive, size_t targetCount, Layout layout,
                           BufferBuilder& buffers, std::map<std::string, int>& materials) {
  // Every attribute accessor of this primitive uses this count. The morph-target loop below reads
  // this many entries from each target's positions and normals.
  const size_t count = primitive.vertices.size();
  const auto [minimum, maximum] = positionBounds(primitive.vertices);
  std::vector<std::pair<std::string, std::string>> attributes;

  // Only float texture coordinates join the interleaved view. Quantised ones get their own packed
  // view further down.
  const bool interleaveTexCoords = primitive.texCoords && primitive.texCoordFormat == ComponentFormat::Float;
  if (layout == Layout::Interleaved) {
    // 24 bytes is the position (12) plus the normal (12), and 32 adds 8 bytes of uv. These match
    // the accessor offsets 0, 12 and 24 below.
    const size_t stride = interleaveTexCoords ? 32 : 24;
    std::string bytes;
    for (const Vertex& v : primitive.vertices) {
      appendComponents(bytes, &v.position.x, 3, ComponentFormat::Float);
      appendComponents(bytes, &v.normal.x, 3, ComponentFormat::Float);
      if (interleaveTexCoords) appendComponents(bytes, &v.uv.x, 2, ComponentFormat::Float);
    }
    const int view = buffers.addView(bytes, static_cast<int>(stride));
    attributes.emplace_back("POSITION", std::to_string(buffers.addAccessor(view, 0, kFloat, "VEC3", count, false,
                                                                           minimum, maximum)));
    attributes.emplace_back("NORMAL", std::to_string(buffers.addAccessor(view, 12, kFloat, "VEC3", count)));
    if (interleaveTexCoords) {
      attributes.emplace_back("TEXCOORD_0", std::to_string(buffers.addAccessor(view, 24, kFloat, "VEC2", count)));
    }
  } else {
    // In the separate layout each attribute has its own view, and the POSITION accessor carries
    // the bounds.
    std::string positions, normals;
    for (const Vertex& v : primitive.vertices) {
      appendComponents(positions, &v.position.x, 3, ComponentFormat::Float);
      appendComponents(normals, &v.normal.x, 3, ComponentFormat::Float);
    }
    attributes.emplace_back("POSITION", std::to_string(buffers.addAccessor(buffers.addView(positions), 0, kFloat,
                                                                           "VEC3", count, false, minimum, maximum)));
    attributes.emplace_back("NORMAL", std::to_string(buffers.addPacked(normals, kFloat, "VEC3", count)));
  }
  // Texture coordinates are written here in the separate layout, or in the interleaved layout when
  // their format is not Float.
  if (primitive.texCoords && !(layout == Layout::Interleaved && interleaveTexCoords)) {
    std::string bytes;
    for (const Vertex& v : primitive.vertices) appendComponents(bytes, &v.uv.x, 2, primitive.texCoordFormat);
    attributes.emplace_back("TEXCOORD_0",
                            std::to_string(buffers.addPacked(bytes, componentTypeOf(primitive.texCoordFormat), "VEC2",
                                                             count, primitive.texCoordFormat != ComponentFormat::Float)));
  }
  // Each joint index is cast to one byte (UNSIGNED_BYTE VEC4). Weights go out in weightFormat and
  // are flagged normalised unless that format is Float.
  if (primitive.skinned) {
    std::string joints, weights;
    for (const Vertex& v : primitive.vertices) {
      for (int c = 0; c < 4; ++c) append(joints, static_cast<uint8_t>(v.joints[c]));
      appendComponents(weights, &v.weights.x, 4, primitive.weightFormat);
    }
    attributes.emplace_back("JOINTS_0", std::to_string(buffers.addPacked(joints, kUnsignedByte, "VEC4", count)));
    attributes.emplace_back("WEIGHTS_0",
                            std::to_string(buffers.addPacked(weights, componentTypeOf(primitive.weightFormat), "VEC4",
                                                             count, primitive.weightFormat != ComponentFormat::Float)));
  }

  // Up to 65535 vertices use 16-bit indices; 65536 or more use 32-bit ones. For example, 70000
  // vertices give UNSIGNED_INT.
  const bool wide = !primitive.vertices.empty() && primitive.vertices.size() > 65535;
  std::string indexBytes;
  // An offset of 4 is a multiple of both index sizes (2 and 4), so the indices stay aligned inside
  // their view.
  size_t indexOffset = 0;
  if (layout == Layout::Interleaved) {
    indexBytes.assign(4, '\0');  // reached through the accessor's byte offset
    indexOffset = 4;
  }
  for (uint32_t index : primitive.indices) {
    if (wide) append(indexBytes, index);
    else append(indexBytes, static_cast<uint16_t>(index));
  }
  const int indices = buffers.addAccessor(buffers.addView(indexBytes), indexOffset, wide ? kUnsignedInt : kUnsignedShort,
                                          "SCALAR", primitive.indices.size());

  std::vector<std::string> targets;
  // This target has count zero deltas, so it matches the primitive's vertex count.
  const MorphTarget still{std::vector<glm::vec3>(count, glm::vec3(0.0f)), std::vector<glm::vec3>(count, glm::vec3(0.0f))};
  // targetCount is the largest count in the mesh, so every primitive gets that many targets. Those
  // it lacks are filled with the still target.
  for (size_t t = 0; t < std::max(targetCount, primitive.targets.size()); ++t) {
    const MorphTarget& target = t < primitive.targets.size() ? primitive.targets[t] : still;
    std::string positions, normals;
    for (size_t i = 0; i < count; ++i) {
      appendComponents(positions, &target.positions[i].x, 3, ComponentFormat::Float);
      appendComponents(normals, &target.normals[i].x, 3, ComponentFormat::Float);
    }
    // Only the first count positions go into the bounds, the same entries that were written above.
    const auto [low, high] = positionBounds(std::vector<glm::vec3>(target.positions.begin(), target.positions.begin() + count));
    const int position = buffers.addAccessor(buffers.addView(positions), 0, kFloat, "VEC3", count, false, low, high);
    targets.push_back(object({{"POSITION", std::to_string(position)},
                              {"NORMAL", std::to_string(buffers.addPacked(normals, kFloat, "VEC3", count))}}));
  }

  std::vector<std::pair<std::string, std::string>> members = {{"attributes", object(attributes)},
                                                              {"indices", std::to_string(indices)}};
  if (!primitive.material.empty()) {
    // try_emplace gives the next index only to a new name. For example, "stone", "wood", "stone"
    // get 0, 1, 0.
    auto found = materials.try_emplace(primitive.material, static_cast<int>(materials.size())).first;
    members.emplace_back("material", std::to_string(found->second));
  }
  // mode is written only when set, so glTF's default applies otherwise.
  if (primitive.mode) members.emplace_back("mode", std::to_string(*primitive.mode));
  if (!targets.empty()) members.emplace_back("targets", array(targets));
  return object(members);
}

// Only the fields that are set are written. A mesh or skin below 0 means the node has none.
std::string writeNode(const Node& node) {
  std::vector<std::pair<std::string, std::string>> members;
  if (!node.name.empty()) members.emplace_back("name", quoted(node.name));
  if (node.mesh >= 0) members.emplace_back("mesh", std::to_string(node.mesh));
  if (node.skin >= 0) members.emplace_back("skin", std::to_string(node.skin));
  if (!node.children.empty()) {
    std::vector<std::string> children;
    for (int child : node.children) children.push_back(std::to_string(child));
    members.emplace_back("children", array(children));
  }
  if (node.rotation) {
    // The quaternion is written explicitly in x, y, z, w order, the order glTF reads, without
    // relying on how the quaternion type is laid out in memory.
    const float q[4] = {node.rotation->x, node.rotation->y, node.rotation->z, node.rotation->w};
    members.emplace_back("rotation", numbers(q, 4));
  }
  if (node.translation) members.emplace_back("translation", numbers(&node.translation->x, 3));
  if (node.scale) members.emplace_back("scale", numbers(&node.scale->x, 3));
  return object(members);
}

}  // namespace

// The returned index is what Node::mesh refers to. Likewise, node indices are what children, skin
// joints and channel nodes refer to.
int GlbDocument::addMesh(std::vector<Primitive> primitives) {
  meshes_.push_back(std::move(primitives));
  return static_cast<int>(meshes_.size()) - 1;
}

int GlbDocument::addNode(Node node) {
  nodes_.push_back(std::move(node));
  return static_cast<int>(nodes_.size()) - 1;
}

int GlbDocument::addSkin(std::vector<int> joints, std::vector<glm::mat4> inverseBindMatrices) {
  skins_.push_back({std::move(joints), std::move(inverseBindMatrices)});
  return static_cast<int>(skins_.size()) - 1;
}

// Every channel goes into the single animation that toGlb writes.
void GlbDocument::addAnimationChannel(AnimationChannel channel) { channels_.push_back(std::move(channel)); }

// Buffer arrays are added in the order meshes, skins, channels, so accessor and view indices
// follow that order. layout applies to every primitive.
std::string GlbDocument::toGlb() const {
  BufferBuilder buffers;
  std::map<std::string, int> materials;

  std::vector<std::string> meshes;
  for (const std::vector<Primitive>& primitives : meshes_) {
    size_t targetCount = 0;
    // For example, if one primitive has 2 targets and another has 0, the second gets 2 still
    // targets.
    for (const Primitive& primitive : primitives) targetCount = std::max(targetCount, primitive.targets.size());
    std::vector<std::string> written;
    for (const Primitive& primitive : primitives) {
      written.push_back(writePrimitive(primitive, targetCount, layout, buffers, materials));
    }
    meshes.push_back(object({{"primitives", array(written)}}));
  }

  std::vector<std::string> skins;
  for (const Skin& skin : skins_) {
    std::string matrices;
    // glm matrices are column-major, so &m[0][0] yields the 16 floats in the column order glTF's
    // MAT4 uses.
    for (const glm::mat4& m : skin.inverseBindMatrices) appendComponents(matrices, &m[0][0], 16, ComponentFormat::Float);
    std::vector<std::string> joints;
    for (int joint : skin.joints) joints.push_back(std::to_string(joint));
    skins.push_back(object({{"inverseBindMatrices",
                             std::to_string(buffers.addPacked(matrices, kFloat, "MAT4", skin.inverseBindMatrices.size()))},
                            {"joints", array(joints)}}));
  }

  std::vector<std::string> channels, samplers;
  for (const AnimationChannel& channel : channels_) {
    std::string times, values;
    for (float time : channel.times) append(times, time);
    // A rotation channel writes 4 components. Any other path writes only x, y, z of each vec4.
    const bool rotation = channel.path == "rotation";
    for (const glm::vec4& value : channel.values) appendComponents(values, &value.x, rotation ? 4 : 3, channel.valueFormat);
    // An animation's input accessor carries its "min" and "max" (the first and last key times).
    std::string low, high;
    if (!channel.times.empty()) {
      // The true minimum and maximum are taken, which are the first and last times when the keys
      // are sorted.
      const auto [first, last] = std::minmax_element(channel.times.begin(), channel.times.end());
      low = numbers(&*first, 1);
      high = numbers(&*last, 1);
    }
    // Key times are always written as FLOAT.
    const int input = buffers.addAccessor(buffers.addView(times), 0, kFloat, "SCALAR", channel.times.size(), false,
                                          low, high);
    const int output = buffers.addPacked(values, componentTypeOf(channel.valueFormat), rotation ? "VEC4" : "VEC3",
                                         channel.values.size(), channel.valueFormat != ComponentFormat::Float);
    samplers.push_back(object({{"input", std::to_string(input)}, {"output", std::to_string(output)}}));
    // Each channel pushes exactly one sampler, so the sampler's index is samplers.size() - 1.
    channels.push_back(object({{"sampler", std::to_string(samplers.size() - 1)},
                               {"target", object({{"node", std::to_string(channel.node)},
                                                  {"path", quoted(channel.path)}})}}));
  }

  // Nodes that no node lists as a child become the scene's roots. For example, node 0 with
  // children 1 and 2, plus a node 3, gives the scene nodes [0, 3].
  std::set<int> children;
  for (const Node& node : nodes_) children.insert(node.children.begin(), node.children.end());
  std::vector<std::string> nodes, roots;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes.push_back(writeNode(nodes_[i]));
    if (!children.count(static_cast<int>(i))) roots.push_back(std::to_string(i));
  }

  // The map is ordered by name, but each entry is placed at its first-use index.
  std::vector<std::string> materialList(materials.size());
  for (const auto& [name, index] : materials) materialList[index] = object({{"name", quoted(name)}});

  // byteLength is the unpadded size of the binary data. A uri member is added only when
  // externalBufferUri is set.
  std::vector<std::pair<std::string, std::string>> bufferMembers = {{"byteLength", std::to_string(buffers.binary().size())}};
  if (!externalBufferUri.empty()) bufferMembers.emplace_back("uri", quoted(externalBufferUri));

  std::vector<std::pair<std::string, std::string>> members = {
      {"asset", object({{"version", quoted("2.0")}, {"generator", quoted("pelmora modelgen")}})},
      {"scene", "0"},
      {"scenes", array({object({{"nodes", array(roots)}})})},
      {"nodes", array(nodes)}};
  if (!meshes.empty()) members.emplace_back("meshes", array(meshes));
  if (!materialList.empty()) members.emplace_back("materials", array(materialList));
  if (!skins.empty()) members.emplace_back("skins", array(skins));
  if (!channels.empty()) {
    members.emplace_back("animations", array({object({{"channels", array(channels)}, {"samplers", array(samplers)}})}));
  }
  // The buffer tables are written only when some array was added. A document with only nodes has
  // none.
  if (!buffers.binary().empty()) {
    members.emplace_back("buffers", array({object(bufferMembers)}));
    members.emplace_back("bufferViews", array(buffers.views()));
    members.emplace_back("accessors", array(buffers.accessors()));
  }

  // The JSON is padded with spaces and the binary with zeros to multiples of 4, and the chunk
  // lengths below use those padded sizes.
  std::string json = object(members);
  while (json.size() % 4) json += ' ';
  std::string binary = buffers.binary();
  while (binary.size() % 4) binary += '\0';

  std::string glb;
  append(glb, static_cast<uint32_t>(0x46546C67));  // "glTF"
  append(glb, static_cast<uint32_t>(2));
  // The BIN chunk is left out entirely when there are no bytes.
  const bool withBinary = !binary.empty();
  // The total is the 12-byte header, an 8-byte chunk header, the JSON, and, when present, another
  // 8 bytes plus the binary. For example, 100 bytes of JSON and 60 of binary give 12 + 8 + 100 + 8
  // + 60 = 188.
  append(glb, static_cast<uint32_t>(12 + 8 + json.size() + (withBinary ? 8 + binary.size() : 0)));
  append(glb, static_cast<uint32_t>(json.size()));
  append(glb, static_cast<uint32_t>(0x4E4F534A));  // "JSON"
  glb += json;
  if (withBinary) {
    append(glb, static_cast<uint32_t>(binary.size()));
    append(glb, static_cast<uint32_t>(0x004E4942));  // "BIN"
    glb += binary;
  }
  return glb;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::error_code error;
  const std::filesystem::path target(path);
  // A failure to create the folders goes into error and is not reported itself. The stream state
  // below decides the result.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
  // trunc replaces any existing file. The return value is true only if the open and the write both
  // left the stream good.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace modelgen
