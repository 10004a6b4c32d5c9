// Baking a dynamic object's model into object-space vertices in render units, and flattening
// the nested sub-models of a dynamic object's sub-model into its vertex lists. The vertices start
// from the one face and edge-decal rule of render/ObjectVertices.h and are then scaled, morphed or
// placed here.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "logic/ClientGOM.h"
#include "objects/Model.h"

namespace {

// The factor from model units to render units. Each bake applies it once, at the end, so morph
// deltas can be added while positions are still in model units.
constexpr double kModelToRender = ClientGOM::kModelToRender;

// The morphed corners of a face with targets: positions and normals gain each finite weight
// times the target's deltas; the normals are then normalised in single precision.
struct MorphedCorners {
  glm::vec3 positions[3];
  glm::vec3 normals[3];
};

// Starts from the face's own corners and adds, for target t, weights[t] times that target's
// position and normal deltas. For example, weight 0.5 with a delta of (2,0,0) on a corner at
// (1,0,0) gives (2,0,0).
MorphedCorners morphCorners(const ModelFace& face, std::span<const MorphTriangle> morphTargets,
                            const MorphWeights& weights) {
  MorphedCorners result;
  for (int c = 0; c < 3; ++c) {
    result.positions[c] = face.positions[c];
    result.normals[c] = face.normals[c];
  }
  // Only the shorter of the two lists is walked, so extra weights or extra targets are ignored.
  const size_t targets = std::min(morphTargets.size(), weights.size());
  for (size_t t = 0; t < targets; ++t) {
    const double weight = weights[t];
    // Non-finite weights are skipped, such as the NaN that readMorphWeights stores for a missing
    // entry, so such a target adds nothing.
    if (!std::isfinite(weight)) continue;
    const float w = static_cast<float>(weight);
    const MorphTriangle& target = morphTargets[t];
    for (int c = 0; c < 3; ++c) {
      result.positions[c] += w * target.positions[c];
      result.normals[c] += w * target.normals[c];
    }
  }
  // Normalised only after every target has been summed, by multiplying by the reciprocal of the
  // summed normal's length.
  for (glm::vec3& normal : result.normals) normal *= 1.0f / glm::length(normal);
  return result;
}

// Morphs the three vertices of a face in place (their positions still in model units).
template <class Vertex>
void applyMorph(const Model& model, const ModelFace& face, const MorphWeights& weights, Vertex* corners) {
  // Only position and normal are overwritten. All other fields of the three vertices keep what the
  // vertex builder gave them.
  const MorphedCorners morphed = morphCorners(face, model.morphTargetsOf(face), weights);
  for (int c = 0; c < 3; ++c) {
    corners[c].position = morphed.positions[c];
    encodeVector(morphed.normals[c], corners[c].normal);
  }
}

// The factor is worked out once, in double, and then narrowed, so every vertex is multiplied by
// the same float. A scale of 2 doubles whatever the unit factor alone would give.
template <class Vertex>
void scalePositions(std::vector<Vertex>& vertices, double scale) {
  const float factor = static_cast<float>(scale * kModelToRender);
  for (Vertex& v : vertices) v.position *= factor;
}

}  // namespace

// Replaces `out` entirely. It indexes face f's corners at out[f * 3], so it relies on
// objectVerticesForFaces giving three vertices per face, in face order.
void bakeFaces(const Model& model, double scale, const MorphWeights* weights, std::vector<ObjectVertex>& out) {
  out = objectVerticesForFaces(model.faces);
  if (weights) {
    for (size_t f = 0; f < model.faces.size(); ++f) {
      const ModelFace& face = model.faces[f];
      // Faces without targets keep their vertices as built, and so does every face when `weights`
      // is null.
      if (!face.morphTargets.empty()) applyMorph(model, face, *weights, &out[f * 3]);
    }
  }
  // Scaling after morphing keeps the deltas in the same units as the positions they are added to.
  scalePositions(out, scale);
}

// The boned form builds its vertices corner by corner into a buffer sized to three per face. `v`
// moves on by three after each face, whether or not that face was morphed.
void bakeFaces(const Model& model, double scale, const MorphWeights* weights,
               std::vector<ObjectBonedVertex>& out) {
  out.resize(model.faces.size() * 3);
  ObjectBonedVertex* v = out.data();
  for (const ModelFace& face : model.faces) {
    for (int c = 0; c < 3; ++c) v[c] = objectBonedVertexForCorner(face, c);
    if (weights && !face.morphTargets.empty()) applyMorph(model, face, *weights, v);
    v += 3;
  }
  scalePositions(out, scale);
}

// The vertices come from the shared decal rule; only the positions are scaled afterwards.
void bakeEdgeDecals(const Model& model, double scale, std::vector<ObjectDecalVertex>& out) {
  out = objectDecalVerticesForDecals(model.edgeDecals);
  scalePositions(out, scale);  // edgeCentre stays in model units
}

// Six vertices per edge decal quad, made from indices 0 to 5 in order.
void bakeEdgeDecals(const Model& model, double scale, std::vector<ObjectBonedDecalVertex>& out) {
  out.resize(model.edgeDecals.size() * 6);
  ObjectBonedDecalVertex* v = out.data();
  for (const EdgeDecalQuad& decal : model.edgeDecals) {
    for (int i = 0; i < 6; ++i) *v++ = objectBonedDecalVertex(decal, i);
  }
  scalePositions(out, scale);
}

// The walk follows the map's key order, so output order is stable. Each sub-model's faces and edge
// decals are placed and appended to the given lists, then its own children are flattened with this
// level's transform.
void flattenNestedSubModels(const Model& parentModel, const std::map<std::string, SubModel>& nested,
                            const glm::dmat3& parentRotation, const glm::dvec3& parentOffset,
                            double parentScale, std::vector<ObjectVertex>& vertices,
                            std::vector<ObjectDecalVertex>& decalVertices) {
  for (const auto& [key, subModel] : nested) {
    // A sub-model without a model is skipped together with all its children, because the
    // `continue` comes before the recursion.
    if (!subModel.model) continue;
    const glm::dmat3 localRotation = glm::mat3_cast(glm::dquat(subModel.rotation));
    glm::dmat3 rotation;
    glm::dvec3 offset;
    // An empty placeholder name skips the lookup. A name the parent model lacks also falls through
    // to the plain parent-times-local case.
    auto node = subModel.placeholderName.empty() ? parentModel.placeholders.end()
                                                 : parentModel.placeholders.find(subModel.placeholderName);
    if (node != parentModel.placeholders.end()) {
      // A matched placeholder adds its rotation between the parent and the local rotation, and its
      // translation before the sub-model's own offset.
      rotation = parentRotation * glm::mat3_cast(glm::dquat(node->second.rotation)) * localRotation;
      offset = parentRotation * (glm::dvec3(node->second.translation) + subModel.offset) + parentOffset;
    } else {
      rotation = parentRotation * localRotation;
      offset = parentRotation * subModel.offset + parentOffset;
    }
    // Scales multiply down the chain: parent 2 times sub-model 0.5 gives 1.
    const double scale = parentScale * subModel.scale;
    const glm::dmat3 inverse = glm::inverse(rotation);
    // Each point is rotated by the inverse, scaled, moved by the offset and converted to render
    // units, all in double, then narrowed once.
    auto place = [&](const glm::vec3& p) {
      return glm::vec3(((inverse * glm::dvec3(p)) * scale + offset) * kModelToRender);
    };

    const Model& model = *subModel.model;
    // Space is reserved for this sub-model's own three corners per face only; deeper levels
    // reserve their own.
    vertices.reserve(vertices.size() + model.faces.size() * 3);
    for (const ModelFace& face : model.faces) {
      for (int c = 0; c < 3; ++c) {
        ObjectVertex v = objectVertexForCorner(face, c);
        v.position = place(face.positions[c]);
        // Normals and tangents get the same inverse rotation as positions, but no scale or offset,
        // since they are directions.
        encodeVector(inverse * glm::dvec3(face.normals[c]), v.normal);
        encodeVector(inverse * glm::dvec3(face.tangents[c]), v.tangent);
        vertices.push_back(v);
      }
    }
    decalVertices.reserve(decalVertices.size() + model.edgeDecals.size() * 6);
    for (const EdgeDecalQuad& decal : model.edgeDecals) {
      for (int i = 0; i < 6; ++i) {
        ObjectDecalVertex v = objectDecalVertex(decal, i);
        // kDecalCorners picks which quad corner vertex i stands on.
        v.position = place(decal.corners[kDecalCorners[i]]);
        decalVertices.push_back(v);
      }
    }
    // This sub-model's model becomes the parent, so grandchildren look up placeholders in it and
    // inherit the accumulated offset and scale.
    flattenNestedSubModels(model, subModel.children, inverse, offset, scale, vertices, decalVertices);
  }
}
