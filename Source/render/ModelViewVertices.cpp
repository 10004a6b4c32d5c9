/*
 * Builds the cache keys and the vertex arrays of model views and game-object views.
 * modelViewVertices converts the model's faces and decals, then overwrites colour word A face by
 * face from remap words looked up once per source, falling back to the override word, and zeroes
 * word B. gameObjectViewVertices returns skinned vertices alone for a skinned model. Otherwise it
 * converts the model and appends, at each named node that has an attachment, the attached model's
 * geometry mapped through a NodeMapping.
 */
#include "render/ModelViewVertices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/printf.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "foundation/Log.h"
#include "terrain/MaterialTable.h"

namespace {

// Sixteen chars hold any int32, whose longest form "-2147483648" is 11 chars; each value ends with
// '_', so 7 appends "7_".
void appendInt(std::string& out, int32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
  out += '_';
}

// The colour word of a material index, or false when the table has no such material.
bool colourWord(const MaterialTable& materials, int32_t index, uint8_t out[4]) {
  const VXMaterial* material = materials.materialWithIndex(index);
  if (!material) return false;
  std::memcpy(out, &material->packedColor, 4);  // R, G, B, A in memory order
  return true;
}

// A model transformed into its parent at a node.
struct NodeMapping {
  // Positions are rotated by T, then scaled, then translated; directions are only multiplied by T,
  // with no scale or translation.
  glm::dmat3 T;
  glm::dvec3 translation;
  double scale;
  glm::vec3 position(const glm::vec3& p) const { return glm::vec3(T * glm::dvec3(p) * scale + translation); }
  glm::dvec3 direction(const glm::vec3& n) const { return T * glm::dvec3(n); }
};

void appendAttached(const Model& attached, const NodeMapping& map, GameObjectViewVertices& out) {
  for (const ModelFace& face : attached.faces) {
    for (int corner = 0; corner < 3; ++corner) {
      // The corner's other attributes come from the helper; position, normal and tangent are then
      // replaced by their mapped forms.
      ObjectVertex v = objectVertexForCorner(face, corner);
      v.position = map.position(face.positions[corner]);
      encodeVector(map.direction(face.normals[corner]), v.normal);
      encodeVector(map.direction(face.tangents[corner]), v.tangent);
      out.triangles.push_back(v);
    }
  }
  for (const EdgeDecalQuad& decal : attached.edgeDecals) {
    // The edge centre is taken in double precision from the transformed corners 0 and 1, and only
    // then narrowed to float.
    const glm::dvec3 c0 = map.T * glm::dvec3(decal.corners[0]) * map.scale + map.translation;
    const glm::dvec3 c1 = map.T * glm::dvec3(decal.corners[1]) * map.scale + map.translation;
    const glm::vec3 centre((c0 + c1) * 0.5);
    for (int i = 0; i < 6; ++i) {
      ObjectDecalVertex v = objectDecalVertex(decal, i);
      const int corner = kDecalCorners[i];
      v.position = map.position(decal.corners[corner]);
      v.edgeCentre = centre;
      // An odd quad corner takes the end normal and an even one the start normal.
      encodeVector(map.direction(corner % 2 ? decal.endNormal : decal.startNormal), v.normal);
      encodeVector(map.direction(decal.quadNormal), v.edgeVector);
      out.decals.push_back(v);
    }
  }
}

}  // namespace

std::string modelViewBuffersKey(int32_t modelIndex, const std::map<int32_t, int32_t>& remap, int32_t overrideMaterial) {
  std::string key;
  // A capacity hint of 16 chars for the two leading values and 12 per remap entry; the string
  // still grows past it when needed.
  key.reserve(16 + remap.size() * 12);
  appendInt(key, modelIndex);
  appendInt(key, overrideMaterial);
  for (const auto& [source, replacement] : remap) {
    appendInt(key, source);
    appendInt(key, replacement);
  }
  return key;
}

std::string gameObjectViewBuffersKey(int32_t modelIndex, const std::map<std::string, SubModelAttachment>& subModels) {
  std::string key;
  appendInt(key, modelIndex);
  for (const auto& [node, attachment] : subModels) {
    key += node;
    // The scale has two decimals, so 1.001 and 1.004 both give "1.00" and share a key.
    key += fmt::sprintf("%d_%.2f", attachment.modelIndex, attachment.scale);
  }
  return key;
}

ModelViewVertices modelViewVertices(const Model& model, const MaterialTable& materials,
                                    const std::map<int32_t, int32_t>& remap, int32_t overrideMaterial) {
  bool missingMaterial = false;
  std::array<uint8_t, 4> overrideWord{};
  bool hasOverride = false;
  // -1 means no override. An index the table lacks sets missingMaterial and leaves hasOverride
  // false.
  if (overrideMaterial != -1) {
    hasOverride = colourWord(materials, overrideMaterial, overrideWord.data());
    missingMaterial |= !hasOverride;
  }
  // The word each remapped source takes, looked up once: its replacement's, or none (the face
  // keeps its own) when the table lacks the replacement. In ascending source, as the map holds them.
  struct RemapWord {
    int32_t source;
    bool found;
    std::array<uint8_t, 4> word;
  };
  std::vector<RemapWord> remapWords;
  remapWords.reserve(remap.size());
  for (const auto& [source, replacement] : remap) {
    // A missing replacement still gets an entry with found false, so faces of that source keep
    // their own word and do not fall back to the override.
    RemapWord entry{source, false, {}};
    entry.found = colourWord(materials, replacement, entry.word.data());
    missingMaterial |= !entry.found;
    remapWords.push_back(entry);
  }
  // The word faces of a material index take: remapped, else the override, else none.
  auto wordFor = [&](int32_t materialIndex) -> const uint8_t* {
    // remapWords is sorted by source because the map iterates in ascending order. With remap
    // {3→10, 5→11}, index 5 finds its entry, while index 4 lands on 5, fails the equality test and
    // takes the override.
    auto entry = std::lower_bound(remapWords.begin(), remapWords.end(), materialIndex,
                                  [](const RemapWord& word, int32_t index) { return word.source < index; });
    if (entry != remapWords.end() && entry->source == materialIndex) return entry->found ? entry->word.data() : nullptr;
    return hasOverride ? overrideWord.data() : nullptr;
  };

  ModelViewVertices out;
  out.triangles = objectVerticesForFaces(model.faces);
  // v advances three vertices per face, which relies on triangles holding three vertices per face
  // in face order.
  ObjectVertex* v = out.triangles.data();
  int32_t lastMaterial = 0;
  // lastMaterial is seeded with the first face's material so the loop does not look it up again;
  // an empty model skips both the lookup and the loop.
  const uint8_t* word = model.faces.empty() ? nullptr : wordFor(lastMaterial = model.faces.front().materialIndex);
  for (const ModelFace& face : model.faces) {
    // Faces come in runs of one material: look the word up only where the material changes.
    if (face.materialIndex != lastMaterial) word = wordFor(lastMaterial = face.materialIndex);
    for (int corner = 0; corner < 3; ++corner, ++v) {
      // A null word leaves the colour written by objectVerticesForFaces, while word B is zeroed in
      // every case.
      if (word) std::memcpy(v->materialA, word, 4);
      std::memset(v->materialB, 0, 4);
    }
  }
  out.decals = objectDecalVerticesForDecals(model.edgeDecals);
  for (ObjectDecalVertex& d : out.decals) std::memset(d.materialB, 0, 4);
  // One log line per call, however many indices are missing.
  if (missingMaterial) {
    VXLog("ERROR:model view of model %d names a material the material table lacks; its faces keep their own colour",
          model.modelIndex);
  }
  return out;
}

GameObjectViewVertices gameObjectViewVertices(const Model& model,
                                              const std::map<std::string, SubModelAttachment>& subModels,
                                              const std::function<const Model*(int32_t)>& modelForIndex) {
  GameObjectViewVertices out;
  // A skinned model returns early, with no plain vertices and no attachments.
  if (model.skinned) {
    out.bonedTriangles.reserve(model.faces.size() * 3);
    for (const ModelFace& face : model.faces) {
      for (int corner = 0; corner < 3; ++corner) out.bonedTriangles.push_back(objectBonedVertexForCorner(face, corner));
    }
    out.bonedDecals.reserve(model.edgeDecals.size() * 6);
    for (const EdgeDecalQuad& decal : model.edgeDecals) {
      for (int i = 0; i < 6; ++i) out.bonedDecals.push_back(objectBonedDecalVertex(decal, i));
    }
    return out;
  }
  out.triangles = objectVerticesForFaces(model.faces);
  out.decals = objectDecalVerticesForDecals(model.edgeDecals);
  // Nodes without an attachment are skipped, and attachments naming no placeholder are never used.
  for (const auto& [node, transform] : model.placeholders) {
    auto attachment = subModels.find(node);
    if (attachment == subModels.end()) continue;
    // For a pure rotation R the inverse-transpose T equals R.
    const glm::dmat3 R = glm::mat3_cast(glm::dquat(transform.rotation));
    const NodeMapping map{glm::transpose(glm::inverse(R)), glm::dvec3(transform.translation),
                          attachment->second.scale};
    // appendAttached reads only faces and decals, so the attached model's own placeholders are not
    // followed.
    if (const Model* attached = modelForIndex(attachment->second.modelIndex)) appendAttached(*attached, map, out);
  }
  return out;
}
