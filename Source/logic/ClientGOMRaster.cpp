// The objects of the main thread's physics snapshot: which objects are in its object table (static
// objects on faces of the finest level - 2 and finer that are drawn), the record of each, and the
// rasterising of the table into one snapshot buffer's cells.
#include <glm/gtc/quaternion.hpp>

#include "logic/ClientGOM.h"
#include "terrain/EngineEnums.h"

SnapshotObject ClientGOM::makeObjectRasterRecord(ClientGameObject* object) const {
  SnapshotObject record;
  record.uniqueID = object->uniqueID;
  record.objectTypeIndex = object->objectTypeIndex;
  record.pos = object->pos;
  record.direction = object->normalizedPos;
  record.hasBoundingSphere = object->hasBoundingSphere;
  record.radius = object->boundingRadius;
  record.radiusSquared = object->boundingRadiusSquared;
  record.centre = object->boundingSphereCentre;
  record.rotation = glm::quat_cast(object->rotation);
  record.modelIndex = object->modelIndex;
  record.scale = object->scale;
  record.subModels.reserve(object->subModelInstances.size());
  for (const auto& [key, instance] : object->subModelInstances) {
    SnapshotSubModel subModel;
    subModel.pos = instance.pos;
    subModel.rotation = instance.rotation;
    subModel.modelIndex = static_cast<int32_t>(instance.instanceKey);
    subModel.scale = instance.scale;
    record.subModels.push_back(subModel);
  }
  return record;
}

void ClientGOM::offerObjectToRaster(ClientGameObject* object) {
  if (!physicsQueries || object->renderType == RENDER_TYPE_DYNAMIC) return;
  if (object->detailLevel < finestLevel() - 2) return;
  physicsQueries->liveObjects[object->uniqueID] = makeObjectRasterRecord(object);
  ++liveObjectsGeneration_;
  rasterChanged = true;
}

void ClientGOM::removeObjectFromRaster(uint64_t objectID) {
  if (!physicsQueries || !physicsQueries->liveObjects.erase(objectID)) return;
  ++liveObjectsGeneration_;
  rasterChanged = true;
}

void ClientGOM::rasteriseObjects(int bufferIndex) {
  if (!physicsQueries || bufferIndex < 0 || bufferIndex > 1) return;
  PhysicsSnapshot& snapshot = *physicsQueries;
  // The raster is rebuilt whenever the player moves on, the table far less often: the walk goes
  // over a compact copy of what it reads rather than over the table's nodes.
  if (rasterEntriesGeneration_ != liveObjectsGeneration_) {
    rasterEntries_.clear();
    rasterEntries_.reserve(snapshot.liveObjects.size());
    for (const auto& [objectID, record] : snapshot.liveObjects) {
      rasterEntries_.push_back({objectID, record.direction, record.radius});
    }
    rasterEntriesGeneration_ = liveObjectsGeneration_;
  }
  snapshot.clearObjectCells(bufferIndex);
  const glm::dmat4& view = snapshot.rasterViewMatrix[static_cast<size_t>(bufferIndex)];
  for (const RasterEntry& entry : rasterEntries_) {
    const std::optional<RasterSquare> square =
        rasterObjectSquare(rasterCoordinates(view, entry.direction), entry.radius);
    if (!square) continue;
    for (int32_t col = square->colMin; col <= square->colMax; ++col) {
      for (int32_t row = square->rowMin; row <= square->rowMax; ++row) {
        snapshot.addObjectToCell(bufferIndex, rasterCellIndex(col, row), entry.objectID);
      }
    }
  }
  // The buffer's copy of the table: only when the table changed since this buffer last took one
  // (a rebuild for the player's move leaves the objects as they were).
  uint64_t& copied = copiedObjectsGeneration_[static_cast<size_t>(bufferIndex)];
  if (copied != liveObjectsGeneration_) {
    snapshot.readObjects[static_cast<size_t>(bufferIndex)] = snapshot.liveObjects;
    copied = liveObjectsGeneration_;
  }
}
