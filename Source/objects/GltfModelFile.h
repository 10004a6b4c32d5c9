#pragma once
// Reading one glTF binary file into a Model: the container, its tables (buffers, buffer views,
// accessors, materials, meshes), its nodes (icon camera, root special nodes, mesh nodes with the
// skin of the first file) and the first animation of the first file. Used by the Model
// constructor only, on the model's thread.
//
// The profile read: embedded buffers only, no required extensions, no sparse accessors, triangle
// primitives with indices, a material, POSITION and NORMAL, at most 16 joints, translation and
// rotation channels; a node's transform as translation, rotation and scale or as a "matrix". Accessors honour their "byteOffset" and their view's "byteStride";
// TEXCOORD_0 and WEIGHTS_0 may be normalised unsigned bytes or shorts, every other attribute read
// as floats must be floats. Every length, offset, count and index taken from the file is checked
// before it is used; a file that fails a check is reported with the reason and the rest of it is
// skipped (what it added until then stays), and nothing outside the file's bytes is ever read. A
// primitive whose positions are not all finite is left out with an error line naming the file.

#include <string>

#include "scripting/bind/LuaRef.h"

class EdgeDecalBuilder;
class MaterialTable;
class Model;

// What the files of one model share while they are read.
struct ModelFileContext {
  const MaterialTable& materialTable;
  const LuaRef& materialRemap;      // the model information's "materialRemap" (nil when absent)
  EdgeDecalBuilder& edgeDecals;
};

enum class ModelFileOutcome {
  NextFile,           // read, skipped or failed: go on with the next file
  StopConstruction,   // an external buffer or a skin with too many joints: the model ends here
};

// Reads the file at `path` (already resolved) as file number `fileIndex` of the model; `boneName`
// is the composite entry's bone ("" for none).
ModelFileOutcome readModelFile(Model& model, ModelFileContext& context, const std::string& path,
                               int fileIndex, const std::string& boneName);
