/*
 * Builds a Model from what the scripts' "common/model" module returns for its index, and gives key
 * frames their joint lookup. The model information is turned into a list of files: the
 * "compositeInfo" entries in order, or else the single "path". The constructor sets the bounds,
 * the volume flag and the wind strength, then reads each resolved path through readModelFile with
 * one shared context. It then finishes the edge decals, points completeFaces at the final faces
 * and releases retained blocks. Key frames store each bone as a path of indices, which is walked
 * again on every lookup.
 */
#include "objects/Model.h"

#include <cfloat>
#include <exception>

#include "foundation/Log.h"
#include "objects/GltfModelFile.h"
#include "objects/ModelEdgeDecals.h"
#include "objects/ModelSpecialNodes.h"
#include "scripting/LuaVectors.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"

namespace {

// Templated over the root list so that const roots give a const pointer. An empty path yields
// null, and so does any index past its level's list, e.g. {1, 0} is roots[1].children[0].
template <typename Roots>
auto* boneAtPathIn(Roots& roots, const BonePath& path) {
  decltype(&roots[0]) bone = nullptr;
  for (size_t step = 0; step < path.size(); ++step) {
    // At step 0 `bone` is still null, so the root list must be picked before anything is
    // dereferenced.
    auto& list = step == 0 ? roots : bone->children;
    if (path[step] >= list.size()) return decltype(bone)(nullptr);
    bone = &list[path[step]];
  }
  return bone;
}

// Depth-first, so when two bones share a joint index the later one's path wins. `path` is the same
// as before when the call returns.
void addBonePaths(const ModelBone& bone, BonePath& path, std::map<int32_t, BonePath>& paths) {
  paths[bone.jointIndex] = path;
  for (uint32_t child = 0; child < bone.children.size(); ++child) {
    path.push_back(child);
    addBonePaths(bone.children[child], path, paths);
    path.pop_back();
  }
}

struct ModelFileEntry {
  std::string path;
  std::string boneName;
};

// The files the model information names: "compositeInfo" entries in order, else "path".
std::vector<ModelFileEntry> modelFiles(int32_t modelIndex, const LuaRef& info) {
  std::vector<ModelFileEntry> files;
  LuaRef composite = info["compositeInfo"];
  if (composite.isNil()) {
    LuaRef path = info["path"];
    if (path.isString()) files.push_back({path.cast<std::string>(), ""});
    else VXLog("ERROR: the model information of model %d has no \"path\" text", modelIndex);
    return files;
  }
  if (!composite.isTable()) {
    VXLog("ERROR: \"compositeInfo\" of model %d is not a table", modelIndex);
    return files;
  }
  // Lua lists start at 1 and the loop stops at the first nil, so entries after a gap are never
  // read.
  for (int i = 1;; ++i) {
    LuaRef entry = composite[i];
    if (entry.isNil()) break;
    // A non-table entry gets a nil reference, which is logged and skipped instead of being
    // indexed.
    LuaRef path = entry.isTable() ? LuaRef(entry["path"]) : LuaRef(entry.state());
    if (!path.isString()) {
      VXLog("ERROR: entry %d of \"compositeInfo\" of model %d has no \"path\" text", i, modelIndex);
      continue;
    }
    LuaRef boneName = entry["boneName"];
    files.push_back({path.cast<std::string>(), boneName.isString() ? boneName.cast<std::string>() : ""});
  }
  return files;
}

}  // namespace

const ModelBone* boneAtPath(const std::vector<ModelBone>& roots, const BonePath& path) {
  return boneAtPathIn(roots, path);
}

ModelBone* boneAtPath(std::vector<ModelBone>& roots, const BonePath& path) {
  return boneAtPathIn(roots, path);
}

// The paths are built against the key frame's own copy, each starting with its root index, so the
// copy stays valid when the key frame is copied.
ModelKeyFrame ModelKeyFrame::restPose(const std::vector<ModelBone>& rootBones) {
  ModelKeyFrame keyFrame;
  keyFrame.bones = rootBones;
  BonePath path;
  for (uint32_t root = 0; root < rootBones.size(); ++root) {
    path.assign(1, root);
    addBonePaths(rootBones[root], path, keyFrame.boneByJoint);
  }
  return keyFrame;
}

// An unknown joint, or a path that no longer fits the tree, gives null.
const ModelBone* ModelKeyFrame::bone(int32_t joint) const {
  auto found = boneByJoint.find(joint);
  return found == boneByJoint.end() ? nullptr : boneAtPath(bones, found->second);
}

ModelBone* ModelKeyFrame::bone(int32_t joint) {
  auto found = boneByJoint.find(joint);
  return found == boneByJoint.end() ? nullptr : boneAtPath(bones, found->second);
}

Model::Model(int32_t index, VXLuaEnvironment& luaEnvironment, const MaterialTable& materialTable,
             const std::map<std::string, std::string>& resourceOverrides)
    : modelIndex(index) {
  LuaRef info(luaEnvironment.state());
  try {
    info = luaEnvironment.getModule("common/model")->callFunction("modelInfoForModelIndex", index);
  } catch (const LuaException&) {
    return;  // the call logged the script error; the model stays empty
  }
  if (!info.isTable()) {
    VXLog("no model found with index:%d", index);
    return;
  }

  const std::vector<ModelFileEntry> files = modelFiles(index, info);

  // The bounds start inverted, so the first position read replaces both limits.
  boundsMax = glm::vec3(-static_cast<float>(DBL_MAX));
  boundsMin = glm::vec3(static_cast<float>(DBL_MAX));
  boundsCentre = glm::vec3(0.0f);
  // Any value other than nil or false turns the flag on.
  hasVolume = !LuaRef(info["hasVolume"]).isNilOrFalse();
  windStrength = glm::vec2(1.0f, 1.0f);
  LuaRef wind = info["windStrength"];
  if (!wind.isNil()) {
    try {
      // If the conversion throws, the default (1, 1) stays.
      windStrength = glm::vec2(luaRefToVec2(wind));
    } catch (const std::exception& error) {
      VXLog("ERROR: \"windStrength\" of model %d is not a vec2: %s", index, error.what());
    }
  }
  LuaRef materialRemap = info["materialRemap"];

  EdgeDecalBuilder edgeDecalBuilder;
  ModelFileContext context{materialTable, materialRemap, edgeDecalBuilder};
  for (size_t file = 0; file < files.size(); ++file) {
    const std::string path = ModManager::getResourcePath(resourceOverrides, "models/" + files[file].path);
    if (readModelFile(*this, context, path, static_cast<int>(file), files[file].boneName) ==
        ModelFileOutcome::StopConstruction) {
      // A stopped read keeps what was collected but skips the bounds centre and the collider
      // fallbacks, so boundsCentre stays (0, 0, 0).
      edgeDecalBuilder.keepCollected(*this, materialTable);
      completeFaces.adopt(faces);
      large_block::releaseRetained();
      return;
    }
  }

  edgeDecalBuilder.finish(*this, materialTable);
  // This must come after every file has been read; adopt does nothing if the list has separated or
  // if faces is empty.
  completeFaces.adopt(faces);
  // The midpoint of the bounds, e.g. min (-2, 0, 0) and max (4, 2, 0) give (1, 1, 0).
  boundsCentre = boundsMin + (boundsMax - boundsMin) * 0.5f;
  applyColliderFallbacks(*this);
  // Blocks kept from models freed before this one served its lists; what this read did not take
  // goes back to the system instead of staying with a process that may read no more models.
  large_block::releaseRetained();
}
