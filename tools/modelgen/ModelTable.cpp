#include "ModelTable.h"

#include <cmath>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "Shapes.h"

namespace modelgen {
namespace {

glm::quat turn(float angle, const glm::vec3& axis) { return glm::angleAxis(angle, axis); }
const glm::vec3 kX(1.0f, 0.0f, 0.0f), kY(0.0f, 1.0f, 0.0f), kZ(0.0f, 0.0f, 1.0f);

// Binds every vertex of `primitive` to joints and weights chosen from its position.
template <typename Choose>
Primitive bound(Primitive primitive, Choose choose) {
  primitive.skinned = true;
  for (Vertex& vertex : primitive.vertices) choose(vertex);
  return primitive;
}

void bind(Vertex& vertex, int first, int second = 0, float firstWeight = 1.0f) {
  vertex.joints = glm::u16vec4(first, second, 0, 0);
  vertex.weights = glm::vec4(firstWeight, 1.0f - firstWeight, 0.0f, 0.0f);
}

// One mesh node with the given primitives, no transform (mesh nodes never carry one). Without
// primitives the node's mesh is left for the caller to add once its skin exists.
int addMeshNode(GlbDocument& document, const std::string& name, std::vector<Primitive> primitives) {
  Node node;
  node.name = name;
  if (!primitives.empty()) node.mesh = document.addMesh(std::move(primitives));
  return document.addNode(std::move(node));
}

// A skeleton of joint nodes, each given by its local transform and parent (-1: the root), added
// as nodes in order; its skin lists them in that order with inverse bind matrices that undo
// their rest world transforms. Returns the node index of joint 0.
struct JointSpec {
  std::string name;
  int parent;
  glm::vec3 translation;
  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
};

int addSkeleton(GlbDocument& document, const std::vector<JointSpec>& joints, int& skin,
                const std::vector<glm::mat4>* inverseBindMatrices = nullptr) {
  const int first = static_cast<int>(document.nodeCount());
  std::vector<glm::mat4> world(joints.size());
  std::vector<int> nodeIndices;
  for (size_t j = 0; j < joints.size(); ++j) {
    const JointSpec& spec = joints[j];
    Node node;
    node.name = spec.name;
    node.translation = spec.translation;
    if (spec.rotation != glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) node.rotation = spec.rotation;
    nodeIndices.push_back(document.addNode(std::move(node)));
    const glm::mat4 local = glm::translate(glm::mat4(1.0f), spec.translation) * glm::mat4_cast(spec.rotation);
    world[j] = spec.parent < 0 ? local : world[spec.parent] * local;
  }
  // Children are listed once every node exists.
  for (size_t j = 0; j < joints.size(); ++j) {
    if (joints[j].parent >= 0) document.node(nodeIndices[joints[j].parent]).children.push_back(nodeIndices[j]);
  }
  std::vector<glm::mat4> matrices;
  if (inverseBindMatrices) matrices = *inverseBindMatrices;
  else for (const glm::mat4& m : world) matrices.push_back(glm::inverse(m));
  skin = document.addSkin(nodeIndices, matrices);
  return first;
}

// --- The game's models ---------------------------------------------------------------------

GlbDocument crate() {
  GlbDocument document;
  addMeshNode(document, "crate", {boxPrimitive("wood", glm::vec3(0.5f), glm::vec3(0.0f, 0.5f, 0.0f))});
  addMeshNode(document, "shadowVolume", {boxPrimitive("wood", glm::vec3(0.48f), glm::vec3(0.0f, 0.5f, 0.0f))});
  document.addNode(emptyNode("static_box", glm::vec3(0.0f, 0.5f, 0.0f), glm::vec3(0.5f)));
  document.addNode(emptyNode("bounding_sphere", glm::vec3(0.0f, 0.5f, 0.0f), glm::vec3(0.87f)));
  // Looking down at the crate's centre from the front right, upright: the reader turns a camera
  // node by -90 degrees about x, so the node's -y is the view direction and its -z the up
  // direction. Under a rig node, so that it is no root node that grows the bounds.
  Node rig = emptyNode("cameraRig", glm::vec3(0.0f));
  rig.children.push_back(document.addNode(emptyNode("icon_camera", glm::vec3(1.6f, 1.8f, 1.6f), glm::vec3(1.0f),
                                                    turn(glm::quarter_pi<float>(), kY) *
                                                        turn(glm::pi<float>() / 3.0f, kX))));
  document.addNode(rig);
  return document;
}

GlbDocument rock() {
  GlbDocument document;
  addMeshNode(document, "rock", {spherePrimitive("rock", 0.6f, 6, 10, glm::vec3(0.0f, 0.4f, 0.0f))});
  document.addNode(emptyNode("static_sphere", glm::vec3(0.0f, 0.4f, 0.0f), glm::vec3(0.6f)));
  return document;
}

GlbDocument tree() {
  GlbDocument document;
  Primitive helper;  // a construction plane the artist left in: its faces are never drawn
  helper.material = "discard";
  addQuad(helper, glm::vec3(-1, 0, 1), glm::vec3(1, 0, 1), glm::vec3(1, 0, -1), glm::vec3(-1, 0, -1));
  addMeshNode(document, "tree",
              {cylinderPrimitive("bark", 0.1f, 1.2f, 8), conePrimitive("leaf", 0.6f, 1.4f, 10, glm::vec3(0.0f, 1.0f, 0.0f)),
               helper});
  document.addNode(emptyNode("static_cone", glm::vec3(0.0f, 1.7f, 0.0f), glm::vec3(0.6f, 1.0f, 0.7f)));
  return document;
}

GlbDocument grass() {
  GlbDocument document;
  addMeshNode(document, "grass", {tuftPrimitive("grass", 0.4f, 0.05f, 6)});
  return document;
}

GlbDocument buildPlatform() {
  GlbDocument document;
  addMeshNode(document, "platform", {boxPrimitive("stoneBlock", glm::vec3(1.0f, 0.1f, 1.0f), glm::vec3(0.0f, 0.1f, 0.0f))});
  document.addNode(emptyNode("terrainClear_box", glm::vec3(0.0f, 0.1f, 0.0f), glm::vec3(1.1f, 0.5f, 1.1f)));
  document.addNode(emptyNode("terrainProbe_box", glm::vec3(0.0f, 0.0f, 0.0f), glm::vec3(1.0f, 0.2f, 1.0f)));
  document.addNode(emptyNode("pathNode_box", glm::vec3(0.0f, 0.25f, 0.0f), glm::vec3(0.9f, 0.1f, 0.9f)));
  document.addNode(emptyNode("walkNode_box", glm::vec3(0.0f, 0.25f, 0.0f), glm::vec3(0.8f, 0.1f, 0.8f)));
  document.addNode(emptyNode("pathCollider_box", glm::vec3(0.0f, 0.1f, 0.0f), glm::vec3(1.0f, 0.1f, 1.0f)));
  document.addNode(emptyNode("rayTestLimits_box", glm::vec3(0.0f, 0.1f, 0.0f), glm::vec3(1.05f, 0.3f, 1.05f)));
  return document;
}

GlbDocument barrel() {
  GlbDocument document;
  addMeshNode(document, "barrel", {cylinderPrimitive("wood", 0.35f, 0.9f, 12)});
  document.addNode(emptyNode("dynamic_box", glm::vec3(0.0f, 0.45f, 0.0f), glm::vec3(0.35f, 0.45f, 0.35f)));
  document.addNode(emptyNode("dynamic_sphere", glm::vec3(0.0f, 0.45f, 0.0f), glm::vec3(0.5f)));
  return document;
}

// A little figure: hips (the root) with a spine and a head above and two legs below, a hat point
// on the head, one walking animation whose first key frame is the rest pose, and a
// "distant_sphere" around it all.
GlbDocument walker() {
  GlbDocument document;
  const int body = addMeshNode(document, "walker", {});
  int skin = -1;
  const int hips = addSkeleton(document,
                               {{"hips", -1, glm::vec3(0.0f, 1.0f, 0.0f)},
                                {"spine", 0, glm::vec3(0.0f, 0.25f, 0.0f), turn(0.1f, kX)},
                                {"head", 1, glm::vec3(0.0f, 0.45f, 0.0f)},
                                {"leftLeg", 0, glm::vec3(0.15f, -0.05f, 0.0f)},
                                {"rightLeg", 0, glm::vec3(-0.15f, -0.05f, 0.0f)}},
                               skin);
  const int head = hips + 2, leftLeg = hips + 3, rightLeg = hips + 4;
  const int hatPoint = document.addNode(emptyNode("hatPoint", glm::vec3(0.0f, 0.15f, 0.0f)));
  document.node(head).children.push_back(hatPoint);

  std::vector<Primitive> primitives = {
      bound(boxPrimitive("cloth", glm::vec3(0.2f, 0.3f, 0.12f), glm::vec3(0.0f, 1.25f, 0.0f)),
            [](Vertex& v) { v.position.y < 1.1f ? bind(v, 0, 1, 0.7f) : bind(v, 1); }),
      bound(boxPrimitive("cloth", glm::vec3(0.12f), glm::vec3(0.0f, 1.85f, 0.0f)), [](Vertex& v) { bind(v, 2); }),
      bound(boxPrimitive("cloth", glm::vec3(0.07f, 0.45f, 0.07f), glm::vec3(0.15f, 0.5f, 0.0f)),
            [](Vertex& v) { v.position.y > 0.9f ? bind(v, 3, 0, 0.8f) : bind(v, 3); }),
      bound(boxPrimitive("cloth", glm::vec3(0.07f, 0.45f, 0.07f), glm::vec3(-0.15f, 0.5f, 0.0f)),
            [](Vertex& v) { v.position.y > 0.9f ? bind(v, 4, 0, 0.8f) : bind(v, 4); }),
  };
  Node& bodyNode = document.node(body);
  bodyNode.mesh = document.addMesh(std::move(primitives));
  bodyNode.skin = skin;

  const std::vector<float> times = {1, 2, 3, 4, 5};
  document.addAnimationChannel({hips, "translation", times,
                                {{0, 1, 0, 0}, {0, 1.03f, 0, 0}, {0, 1, 0, 0}, {0, 1.03f, 0, 0}, {0, 1, 0, 0}}});
  auto swing = [&](float sign) {
    std::vector<glm::vec4> values;
    for (float angle : {0.0f, 0.4f, 0.0f, -0.4f, 0.0f}) {
      const glm::quat q = turn(sign * angle, kX);
      values.emplace_back(q.x, q.y, q.z, q.w);
    }
    return values;
  };
  document.addAnimationChannel({leftLeg, "rotation", times, swing(1.0f)});
  document.addAnimationChannel({rightLeg, "rotation", times, swing(-1.0f)});
  // The sphere that stands for the figure in ray tests from afar.
  document.addNode(emptyNode("distant_sphere", glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(1.1f)));
  return document;
}

GlbDocument hat() {
  GlbDocument document;
  addMeshNode(document, "hat", {conePrimitive("cloth", 0.14f, 0.25f, 8, glm::vec3(0.0f, 1.97f, 0.0f))});
  return document;
}

// Path-finding shapes: "pathCollider" boxes and spheres block the sweeps between path nodes,
// "walkNode" boxes put nodes on top of the object's own colliders, "pathNode" boxes drop nodes onto
// whatever walkable object or ground lies under them.

// A plank bridge of 12 by 2 units at ground level: walk nodes 1.5 units apart along the deck and a
// path node on the ground beyond each end.
// A box standing on the origin that collides and blocks paths: its mesh, its static collider and
// its path collider.
GlbDocument blockingBox(const std::string& name, const std::string& material, const glm::vec3& halfExtents) {
  GlbDocument document;
  const glm::vec3 centre(0.0f, halfExtents.y, 0.0f);
  addMeshNode(document, name, {boxPrimitive(material, halfExtents, centre)});
  document.addNode(emptyNode("static_box", centre, halfExtents));
  document.addNode(emptyNode("pathCollider_box", centre, halfExtents));
  return document;
}

GlbDocument bridge() {
  GlbDocument document = blockingBox("bridge", "wood", glm::vec3(6.0f, 0.1f, 1.0f));
  for (int i = 0; i < 8; ++i) {
    const float x = -5.25f + 1.5f * static_cast<float>(i);
    document.addNode(emptyNode("walkNode_box" + std::to_string(i), glm::vec3(x, 0.1f, 0.0f), glm::vec3(0.5f, 0.1f, 0.5f)));
  }
  document.addNode(emptyNode("pathNode_box0", glm::vec3(-6.75f, 0.0f, 0.0f), glm::vec3(0.5f, 0.1f, 0.5f)));
  document.addNode(emptyNode("pathNode_box1", glm::vec3(6.75f, 0.0f, 0.0f), glm::vec3(0.5f, 0.1f, 0.5f)));
  return document;
}

// A stone wall 6 units long, 3 high and half a unit thick.
GlbDocument stoneWall() { return blockingBox("wall", "stoneBlock", glm::vec3(3.0f, 1.5f, 0.25f)); }

// A round post, colliding and blocking paths as a sphere of radius 0.4 around its middle.
GlbDocument post() {
  GlbDocument document;
  addMeshNode(document, "post", {cylinderPrimitive("wood", 0.2f, 1.2f, 10)});
  document.addNode(emptyNode("static_sphere", glm::vec3(0.0f, 0.6f, 0.0f), glm::vec3(0.4f)));
  document.addNode(emptyNode("pathCollider_sphere", glm::vec3(0.0f, 0.6f, 0.0f), glm::vec3(0.4f)));
  return document;
}

// A low fence 6 units long: scripts usually let walkers climb over it at a cost.
GlbDocument fence() { return blockingBox("fence", "wood", glm::vec3(3.0f, 0.5f, 0.05f)); }

// --- Files for the reader's tests ------------------------------------------------------------

// Indices 0, 1, 2 at (0,0,0), (1,0,0), (0,1,0); uv (0.25, 0.75) at index 0; one morph target.
Primitive testTriangle(const std::string& material) {
  Primitive primitive;
  primitive.material = material;
  primitive.texCoords = true;
  const glm::vec3 positions[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const glm::vec2 uvs[3] = {{0.25f, 0.75f}, {1.0f, 0.75f}, {0.25f, 0.0f}};
  MorphTarget target;
  for (int i = 0; i < 3; ++i) {
    Vertex vertex;
    vertex.position = positions[i];
    vertex.normal = glm::vec3(0, 0, 1);
    vertex.uv = uvs[i];
    primitive.vertices.push_back(vertex);
    primitive.indices.push_back(static_cast<uint32_t>(i));
    target.positions.push_back(glm::vec3(0.0f, 0.0f, 0.5f * (i + 1)));
    target.normals.push_back(glm::vec3(0.0f, 0.1f * (i + 1), 0.0f));
  }
  primitive.targets.push_back(target);
  return primitive;
}

GlbDocument triangleFile() {
  GlbDocument document;
  addMeshNode(document, "triangle", {testTriangle("rock")});
  return document;
}

GlbDocument boxFile(Layout layout) {
  GlbDocument document;
  document.layout = layout;
  addMeshNode(document, "box", {boxPrimitive("wood", glm::vec3(0.5f, 0.25f, 1.0f), glm::vec3(0.0f, 0.25f, 0.0f)),
                                testTriangle("rock")});
  return document;
}

// Joints j0..j5 in a chain; inverse bind matrix 1 translates by (0, -2, 0). A plain mesh node
// comes before the skinned one. Key times 0.4 and 1.6; joint 2 is keyed only at 1.6.
GlbDocument skinWeightsFile() {
  GlbDocument document;
  Primitive before = testTriangle("rock");
  before.targets.clear();
  before = bound(before, [](Vertex& v) { bind(v, 3, 3, 0.5f); });
  addMeshNode(document, "plainBefore", {before});
  const int skinned = addMeshNode(document, "skinnedMesh", {});

  std::vector<JointSpec> chain;
  for (int j = 0; j < 6; ++j) chain.push_back({"j" + std::to_string(j), j - 1, glm::vec3(0.0f, j ? 0.5f : 0.0f, 0.0f)});
  std::vector<glm::mat4> matrices(6, glm::mat4(1.0f));
  matrices[1] = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -2.0f, 0.0f));
  int skin = -1;
  const int j0 = addSkeleton(document, chain, skin, &matrices);

  Primitive weighted = testTriangle("rock");
  weighted.targets.clear();
  weighted.skinned = true;
  bind(weighted.vertices[0], 2, 5, 0.75f);
  bind(weighted.vertices[1], 2, 5, 0.995f);
  bind(weighted.vertices[2], 9, 1, 1.0f);  // joint 9 names no joint of the skin
  Node& node = document.node(skinned);
  node.mesh = document.addMesh({weighted});
  node.skin = skin;

  document.addAnimationChannel({j0 + 1, "translation", {0.4f, 1.6f}, {{0, 0.7f, 0, 0}, {0, 0.9f, 0, 0}}});
  const glm::quat q = turn(0.5f, kZ);
  document.addAnimationChannel({j0 + 2, "rotation", {1.6f}, {{q.x, q.y, q.z, q.w}}});
  return document;
}

GlbDocument skinnedTriangleFile(int jointCount) {
  GlbDocument document;
  const int skinned = addMeshNode(document, "skinnedMesh", {});
  std::vector<JointSpec> chain;
  for (int j = 0; j < jointCount; ++j) chain.push_back({"j" + std::to_string(j), j - 1, glm::vec3(0.0f, 0.1f, 0.0f)});
  int skin = -1;
  addSkeleton(document, chain, skin);
  Node& node = document.node(skinned);
  Primitive primitive = testTriangle("rock");
  primitive.targets.clear();
  node.mesh = document.addMesh({bound(primitive, [](Vertex& v) { bind(v, 1); })});
  node.skin = skin;
  return document;
}

GlbDocument joints17File() { return skinnedTriangleFile(17); }

// A rotation channel stored as normalised shorts (three keys) on joint 1.
GlbDocument rotationShortFile() {
  GlbDocument document = skinnedTriangleFile(2);
  const glm::quat q = turn(0.3f, kX);
  document.addAnimationChannel({2, "rotation", {1, 2, 3}, std::vector<glm::vec4>(3, glm::vec4(q.x, q.y, q.z, q.w)),
                                ComponentFormat::ShortNormalised});
  return document;
}

GlbDocument externalBufferFile() {
  GlbDocument document = triangleFile();
  document.externalBufferUri = "triangle.bin";
  return document;
}

GlbDocument linesFile() {
  GlbDocument document;
  Primitive lines = testTriangle("rock");
  lines.targets.clear();
  lines.mode = 1;
  Primitive triangles = testTriangle("wood");
  triangles.targets.clear();
  triangles.mode = 4;
  addMeshNode(document, "lines", {lines, triangles});
  return document;
}

GlbDocument noMaterialFile() {
  GlbDocument document;
  addMeshNode(document, "unassigned", {testTriangle("")});
  return document;
}

GlbDocument specialNodesFile() {
  GlbDocument document;
  document.addNode(emptyNode("static_sphere", glm::vec3(1, 2, 3), glm::vec3(0.5f, 2, 2)));
  document.addNode(emptyNode("static_sphere.001", glm::vec3(0, 0, 0), glm::vec3(-0.25f, 1, 1)));
  document.addNode(emptyNode("pathNode_box", glm::vec3(0, 1, 0), glm::vec3(1, 0.5f, 1)));
  document.addNode(emptyNode("terrainClear_box1", glm::vec3(0, 0, 0), glm::vec3(2, 1, 2), turn(glm::half_pi<float>(), kY)));
  document.addNode(emptyNode("Lamp", glm::vec3(100, 100, 100), glm::vec3(1.0f)));
  document.addNode(emptyNode("static_sph", glm::vec3(5, 0, 0), glm::vec3(1, 2, 3)));
  addMeshNode(document, "static_box", {testTriangle("rock")});
  const int camera = document.addNode(emptyNode("icon_camera", glm::vec3(0, 0, 4)));
  Node group = emptyNode("cameraRig", glm::vec3(0.0f));
  group.children.push_back(camera);
  document.addNode(group);
  return document;
}

GlbDocument dynamicBoxFile() {
  GlbDocument document;
  document.addNode(emptyNode("dynamic_box", glm::vec3(0, 1, 0), glm::vec3(0.5f, 1, 0.5f)));
  return document;
}

// Two triangles of decal materials sharing the edge (1,0,0)-(0,0,-1), facing +y.
GlbDocument decalPair(const std::string& second) {
  Primitive primitive;
  const glm::vec3 positions[4] = {{0, 0, 0}, {1, 0, 0}, {0, 0, -1}, {1, 0, -1}};
  for (const glm::vec3& position : positions) {
    Vertex vertex;
    vertex.position = position;
    vertex.normal = glm::vec3(0, 1, 0);
    primitive.vertices.push_back(vertex);
  }
  Primitive first = primitive, other = primitive;
  first.material = "decal";
  first.indices = {0, 1, 2};
  other.material = second;
  other.indices = {1, 3, 2};
  GlbDocument document;
  addMeshNode(document, "decals", {first, other});
  return document;
}

// `count` path node boxes on a line half a unit apart, each standing on the ground.
GlbDocument pathNodeRow(int count) {
  GlbDocument document;
  for (int i = 0; i < count; ++i) {
    const float x = -0.25f * static_cast<float>(count - 1) + 0.5f * static_cast<float>(i);
    document.addNode(emptyNode("pathNode_box" + std::to_string(i), glm::vec3(x, 0.0f, 0.0f), glm::vec3(0.2f, 0.1f, 0.2f)));
  }
  return document;
}

GlbDocument decalPairFile() { return decalPair("decal"); }
GlbDocument decalMixedFile() { return decalPair("decalB"); }

}  // namespace

Node emptyNode(const std::string& name, const glm::vec3& translation, const glm::vec3& scale, const glm::quat& rotation) {
  Node node;
  node.name = name;
  node.translation = translation;
  if (scale != glm::vec3(1.0f)) node.scale = scale;
  if (rotation != glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) node.rotation = rotation;
  return node;
}

const std::vector<GeneratedModel>& generatedModels() {
  static const std::vector<GeneratedModel> models = {
      {"crate.glb", crate},
      {"rock.glb", rock},
      {"tree.glb", tree},
      {"grass.glb", grass},
      {"buildPlatform.glb", buildPlatform},
      {"barrel.glb", barrel},
      {"walker.glb", walker},
      {"hat.glb", hat},
      {"bridge.glb", bridge},
      {"stoneWall.glb", stoneWall},
      {"post.glb", post},
      {"fence.glb", fence},

      {"tests/triangle.glb", triangleFile},
      {"tests/box_packed.glb", [] { return boxFile(Layout::Packed); }},
      {"tests/box_interleaved.glb", [] { return boxFile(Layout::Interleaved); }},
      {"tests/skin_weights.glb", skinWeightsFile},
      {"tests/joints17.glb", joints17File},
      {"tests/rotation_short.glb", rotationShortFile},
      {"tests/external_buffer.glb", externalBufferFile},
      {"tests/lines.glb", linesFile},
      {"tests/x.lod1.glb", triangleFile},
      {"tests/no_material.glb", noMaterialFile},
      {"tests/special_nodes.glb", specialNodesFile},
      {"tests/dynamic_box.glb", dynamicBoxFile},
      {"tests/decal_pair.glb", decalPairFile},
      {"tests/decal_mixed.glb", decalMixedFile},
      {"tests/path_nodes_32.glb", [] { return pathNodeRow(32); }},
      {"tests/path_nodes_33.glb", [] { return pathNodeRow(33); }},
  };
  return models;
}

}  // namespace modelgen
