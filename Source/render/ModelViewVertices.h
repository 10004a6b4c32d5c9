#pragma once
// The vertices of the user interface's model views and game-object views, from which the
// resource cache builds (and keeps) their vertex buffers:
// - a model view recolours the model: a face whose material index the remap holds takes the
//   colour word of the replacement material, else every face takes the override material's word
//   when there is one; decals keep their own word; word B is 0 throughout;
// - a game-object view keeps both words and may attach other models at the model's named nodes
//   (its placeholders), each turned, scaled and moved into the parent. A skinned model gets its
//   own skinned geometry alone.
// Pure functions of their inputs; any thread that owns the models and the material table.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "objects/Model.h"
#include "render/ObjectVertices.h"

class MaterialTable;

// A model attached at a named node of a game-object view's model.
struct SubModelAttachment {
  int32_t modelIndex = 0;
  double scale = 1.0;
};

// The cache keys of the two kinds of view buffers.
// "<modelIndex>_<override>_" then "<source>_<replacement>_" per remap entry in ascending source.
std::string modelViewBuffersKey(int32_t modelIndex, const std::map<int32_t, int32_t>& materialRemap,
                                int32_t overrideMaterial);
// "<modelIndex>_" then, per attachment in ascending node name, the name followed by
// "<modelIndex>_<scale with two decimals>".
std::string gameObjectViewBuffersKey(int32_t modelIndex, const std::map<std::string, SubModelAttachment>& subModels);

struct ModelViewVertices {
  std::vector<ObjectVertex> triangles;
  std::vector<ObjectDecalVertex> decals;
};
// Colour words come from `materials`; a replacement or override index without a material keeps the
// face's own word (logged once per call).
ModelViewVertices modelViewVertices(const Model& model, const MaterialTable& materials,
                                    const std::map<int32_t, int32_t>& materialRemap, int32_t overrideMaterial);

// Plain vertices for a model that is not skinned, skinned ones for a skinned model (the other pair
// stays empty).
struct GameObjectViewVertices {
  std::vector<ObjectVertex> triangles;
  std::vector<ObjectDecalVertex> decals;
  std::vector<ObjectBonedVertex> bonedTriangles;
  std::vector<ObjectBonedDecalVertex> bonedDecals;
};
// `modelForIndex` gives the model attached at a node, or null for one that cannot be loaded (the
// node then adds nothing); attached models' own attachments are not followed. A node with rotation
// R (3 x 3, double precision), translation t and an attachment of scale s maps a position p to
// T p s + t and a direction n to T n, with T = transpose(inverse(R)); a decal's edge centre is the
// midpoint of its transformed corners 0 and 1.
GameObjectViewVertices gameObjectViewVertices(const Model& model,
                                              const std::map<std::string, SubModelAttachment>& subModels,
                                              const std::function<const Model*(int32_t)>& modelForIndex);
