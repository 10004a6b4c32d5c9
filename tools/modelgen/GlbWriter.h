#pragma once
// Writes glTF 2.0 binary files (".glb") from vertex lists: the writer behind our model generator,
// also used by tests and benchmarks that need a model file of their own.
//
//   modelgen::GlbDocument document;
//   int mesh = document.addMesh({modelgen::boxPrimitive("wood", glm::vec3(0.5f))});
//   document.addNode({.name = "crate", .mesh = mesh});
//   document.addNode({.name = "static_box", .scale = glm::vec3(0.5f)});
//   std::string bytes = document.toGlb();
//
// One embedded buffer holds every array. Primitives are written packed (one buffer view per
// attribute) or interleaved (positions, normals and texture coordinates in one strided view,
// their accessors at byte offsets inside it, and indices behind a few bytes of padding reached
// through the accessor's own byte offset). Materials are named by the primitives and listed in
// order of first use. Nodes that no other node lists as a child are the scene's roots. As glTF 2.0
// asks, every POSITION accessor (morph targets' too) and every animation input carries its "min"
// and "max", and every primitive of a mesh has as many morph targets as the one with the most
// (the others get targets that move nothing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_precision.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace modelgen {

enum class Layout { Packed, Interleaved };

// How texture coordinates, weights and rotation keys are stored.
enum class ComponentFormat { Float, UnsignedByteNormalised, UnsignedShortNormalised, ShortNormalised };

struct Vertex {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f, 0.0f, 1.0f};
  glm::vec2 uv{0.0f};
  glm::u16vec4 joints{0};
  glm::vec4 weights{1.0f, 0.0f, 0.0f, 0.0f};
};

// One morph target: a position and a normal per vertex of its primitive.
struct MorphTarget {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
};

struct Primitive {
  std::string material;          // empty: the primitive has no "material"
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  std::optional<int> mode;       // written when set (4 = triangles, 1 = lines)
  bool texCoords = false;        // TEXCOORD_0
  bool skinned = false;          // JOINTS_0 and WEIGHTS_0
  ComponentFormat texCoordFormat = ComponentFormat::Float;
  ComponentFormat weightFormat = ComponentFormat::Float;
  std::vector<MorphTarget> targets;
};

struct Node {
  std::string name;  // empty: no "name"
  std::optional<glm::vec3> translation;
  std::optional<glm::quat> rotation;
  std::optional<glm::vec3> scale;
  int mesh = -1;
  int skin = -1;
  std::vector<int> children;
};

// One channel of the file's first animation. Values hold x, y, z (translation) or x, y, z, w
// (rotation) per key.
struct AnimationChannel {
  int node = 0;
  std::string path;  // "translation" or "rotation"
  std::vector<float> times;
  std::vector<glm::vec4> values;
  ComponentFormat valueFormat = ComponentFormat::Float;
};

class GlbDocument {
 public:
  Layout layout = Layout::Packed;
  std::string externalBufferUri;  // not empty: the buffer names this "uri"

  int addMesh(std::vector<Primitive> primitives);
  int addNode(Node node);
  int addSkin(std::vector<int> joints, std::vector<glm::mat4> inverseBindMatrices);
  void addAnimationChannel(AnimationChannel channel);

  // The file: header, JSON chunk (padded with spaces), binary chunk (padded with zeros).
  std::string toGlb() const;

  size_t nodeCount() const { return nodes_.size(); }
  Node& node(int index) { return nodes_.at(static_cast<size_t>(index)); }

 private:
  struct Skin {
    std::vector<int> joints;
    std::vector<glm::mat4> inverseBindMatrices;
  };
  std::vector<std::vector<Primitive>> meshes_;
  std::vector<Node> nodes_;
  std::vector<Skin> skins_;
  std::vector<AnimationChannel> channels_;
};

// Writes `bytes` to `path`, creating its folder; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& bytes);

}  // namespace modelgen
