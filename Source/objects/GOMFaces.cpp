// Objects on terrain faces: the per-face object sets (faces of level 13 and finer), which follow
// moves, splits and merges, and the model changes tied to detail levels and terrain variations.
//
// Invariant: a loaded object's id stands in the object set of its current face and of every
// ancestor of it up to and including its owner face, as far as those faces have level 13 or finer.
// A face's set may still hold ids of objects that are gone: every reader checks the object map.
#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "terrain/IcoFaceLookup.h"

bool GOM::updateTriOwnerForObject(GameObject* object) {
  if (!object->stored) return true;
  TerrainFace* newFace = terrain->findFaceContainingPoint(object->pos, object->currentFace, 99, false);
  if (newFace == object->currentFace) return true;
  TerrainFace* oldOwner = object->ownerFace;
  const int ownerLevel = oldOwner ? oldOwner->level : newFace->level;
  if (newFace->level < ownerLevel) return false;

  TerrainFace* newOwner = newFace;
  while (newOwner->level > ownerLevel) newOwner = newOwner->parent;

  const uint64_t objectID = object->uniqueID;
  for (TerrainFace* face = object->currentFace; face && face->level >= kObjectFaceLevel;
       face = face->parent) {
    if (!face->objectIDs->erase(objectID)) break;
    if (face == oldOwner) break;
  }

  object->ownerFace = newOwner;
  object->currentFace = newFace;
  object->detailLevel = newFace->level;

  for (TerrainFace* face = newFace; face && face->level >= kObjectFaceLevel; face = face->parent) {
    face->objectIDs->insert(objectID);
    if (face == newOwner) break;
  }
  return true;
}

void GOM::faceWasCreated(TerrainFace* face) {
  if (face->level < kObjectFaceLevel) return;
  TerrainFace* parent = face->parent;
  if (parent) {
    const std::vector<uint64_t> parentObjects(parent->objectIDs->begin(), parent->objectIDs->end());
    for (uint64_t objectID : parentObjects) {
      GameObject* object = getObject(objectID);
      if (!object || !object->currentFace || object->currentFace->level + 1 != face->level) continue;
      try {
        moveObjectIntoChildFace(face, object);
      } catch (const LuaException&) {
        // Logged with its traceback by the call; the terrain's split goes on.
      }
    }
  }
  createTransientObjectsForFace(face);
}

void GOM::moveObjectIntoChildFace(TerrainFace* face, GameObject* object) {
  const TerrainFace* parent = face->parent;
  const glm::dvec3 direction = glm::normalize(object->pos);
  const uint8_t child = childIndexForPointInTriangle(direction, parent->verts[0]->normalizedVert,
                                                     parent->verts[1]->normalizedVert,
                                                     parent->verts[2]->normalizedVert);
  if (child != face->parentSubdivisionIndex) return;
  object->currentFace = face;
  face->objectIDs->insert(object->uniqueID);
  if (object->detailLevel < face->level) {
    object->detailLevel = face->level;
    objectDetailLevelChanged(face, object, false);
  }
}

void GOM::faceWillBeRemoved(TerrainFace* face) {
  const std::vector<uint64_t> faceObjects(face->objectIDs->begin(), face->objectIDs->end());
  for (uint64_t objectID : faceObjects) {
    GameObject* object = getObject(objectID);
    if (!object || object->currentFace != face) continue;
    try {
      if (object->ownerFace == face) {
        removeObject(objectID);
      } else {
        object->currentFace = face->parent;
        object->detailLevel = face->parent->level;
        objectDetailLevelChanged(face, object, true);
      }
    } catch (const LuaException&) {
      // Logged with its traceback by the call; the terrain's merge goes on.
    }
  }
}

void GOM::objectDetailLevelChanged(TerrainFace*, GameObject* object, bool coarser) {
  const uint64_t objectID = object->uniqueID;
  const ModelReload reload = reloadModelWithIndexFunction(object);
  if (reload == ModelReload::kObjectGone) return;
  if (reload == ModelReload::kModelKept) {
    if (detailChangeRemovesPhysics(object)) {
      removeObjectFromWorld(object);
      addObjectToWorld(object);
    } else {
      if (coarser) return;
      addMeshToPhysicsIfNeededForObject(object);
      releaseWorldTrianglesForObject(object);
    }
  }

  auto callback = detailLevelChangedCallbacks.find(object->objectTypeIndex);
  if (callback == detailLevelChangedCallbacks.end()) return;
  const int32_t level = object->currentFace ? object->currentFace->level : object->detailLevel;
  VXLuaRefCall(*callback->second, objectID, level);
}

int32_t GOM::modelIndexForObject(GameObject* object) {
  if (!objectModelIndexFunction) return -1;
  const uint64_t objectID = object->uniqueID;
  const int32_t level = object->currentFace ? object->currentFace->level : object->detailLevel;
  const LuaRef result =
      VXLuaRefCall(*objectModelIndexFunction, objectID, level, tagTableForObject(object));
  // The function may have removed the object: it is not read again unless it is still there.
  if (result.isNil() || !stillLoaded(objectID, object)) return -1;
  const int32_t index = result.cast<int32_t>();
  return index == object->modelIndex ? -1 : index;
}

GOM::ModelReload GOM::reloadModelWithIndexFunction(GameObject* object) {
  const uint64_t objectID = object->uniqueID;
  // Both the model-index function and a first getModel run scripts, which may remove the object.
  const int32_t newIndex = modelIndexForObject(object);
  if (!stillLoaded(objectID, object)) return ModelReload::kObjectGone;
  if (newIndex == -1) return ModelReload::kModelKept;
  const Model* model = getModel(newIndex);
  if (!stillLoaded(objectID, object)) return ModelReload::kObjectGone;
  removeObjectFromWorld(object);
  object->modelIndex = newIndex;
  object->model = model;
  addObjectToWorld(object);
  return ModelReload::kModelChanged;
}

void GOM::reloadModelIfNeededForObject(uint64_t objectID) {
  GameObject* object = getObject(objectID);
  if (object && !object->isUnloading) reloadModelWithIndexFunction(object);
}

void GOM::reloadModelsForTerrainVariationChange(const std::vector<TerrainFace*>& faces) {
  if (reloadOnTerrainVariationTypes.empty()) return;
  for (TerrainFace* face : faces) {
    const std::vector<uint64_t> faceObjects(face->objectIDs->begin(), face->objectIDs->end());
    for (uint64_t objectID : faceObjects) {
      const GameObject* object = getObject(objectID);
      if (object && reloadOnTerrainVariationTypes.count(object->objectTypeIndex)) {
        reloadModelIfNeededForObject(objectID);
      }
    }
  }
}
