// Transient objects: the spawners the scripts hand to the native libraries, the native chain that
// picks the object types of a new face, and the placement of each object from hashes of its id.
//
// A transient object's id is its face's id with the object's index in the top byte; everything
// random about it is a hash of that id with the world seed, so faces may be created in any order,
// on the server and on every client, with the same result.
#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>

#include <glm/geometric.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"
#include "terrain/TriangleMath.h"

namespace {

constexpr double kAltitudeMargin = 1e-7;
constexpr double kMinFrequency = 1e-7;
constexpr double kMaxFrequency = 999.9;

// R(k): the 32-bit MurmurHash3 of the id's eight little-endian bytes with seed + k, in [0, 1].
double hashValue(uint64_t objectID, int32_t seed, uint32_t offset) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(objectID >> (8 * i));
  uint32_t hash = 0;
  murmurHash3_x86_32(bytes, 8, static_cast<uint32_t>(seed) + offset, &hash);
  return hash / 4294967295.0;
}

}  // namespace

void GOM::readObjectSpawners() {
  LuaRef list = luaEnvironment->getModule("common/objectSpawner")->callFunction("getObjectSpawners");
  if (!list.isTable()) {
    VXLog("ERROR: getObjectSpawners of common/objectSpawner gave no table: no object spawners");
    return;
  }
  qbBiomeTagIndexForNameFn tagIndex = nativeCallbackTable ? nativeCallbackTable->biomeTagIndexForName
                                                          : nullptr;
  for (int i = 1;; ++i) {
    const LuaRef entry = list[i];
    if (entry.isNil()) break;
    if (!entry.isTable()) {
      throw vxbind::LuaArgError(0, "object spawner " + std::to_string(i) + " is not a table");
    }
    const LuaRef typeIndex = entry["objectTypeIndex"];
    if (typeIndex.isNil()) {
      VXLog("ERROR:No objectTypeIndex given in object spawner. Skipping.");
      continue;
    }
    ObjectSpawner spawner;
    std::memset(&spawner, 0, sizeof spawner);
    std::vector<uint16_t> tags;
    try {
      spawner.objectTypeIndex = typeIndex.cast<uint32_t>();
      const LuaRef addLevel = entry["addLevel"];
      spawner.level = static_cast<uint16_t>(subdivisions - (addLevel.isNil() ? 2 : addLevel.cast<int32_t>()));
      const LuaRef frequency = entry["frequency"];
      spawner.frequency = frequency.isNil()
                              ? 1.0
                              : std::clamp(frequency.cast<double>(), kMinFrequency, kMaxFrequency);
      const LuaRef minAltitude = entry["minAltitude"];
      spawner.minAltitude = (minAltitude.isNil() ? 0.0 : minAltitude.cast<double>()) - kAltitudeMargin;
      const LuaRef maxAltitude = entry["maxAltitude"];
      spawner.maxAltitude = maxAltitude.isNil() ? static_cast<double>(FLT_MAX)
                                                : maxAltitude.cast<double>() + kAltitudeMargin;
      const LuaRef requiredTags = entry["requiredTags"];
      if (!requiredTags.isNil()) {
        if (!requiredTags.isTable()) throw vxbind::LuaArgError(0, "requiredTags is not a table");
        for (int t = 1;; ++t) {
          const LuaRef name = requiredTags[t];
          if (name.isNil()) break;
          const std::string text = name.cast<std::string>();
          if (!tagIndex) {
            VXLog("ERROR: no biome tag lookup in the native callback table; spawner tag %s ignored",
                  text);
            continue;
          }
          tags.push_back(tagIndex(nativeCallbackTable, text.c_str()));
        }
      }
    } catch (const vxbind::LuaArgError& error) {
      throw vxbind::LuaArgError(0, "object spawner " + std::to_string(i) +
                                       " of common/objectSpawner: " + error.what());
    }
    spawner.requiredTagCount = static_cast<uint16_t>(tags.size());
    objectSpawners.push_back(spawner);
    objectSpawnerTags.push_back(std::move(tags));
  }
  // The tag arrays are in place now: point the records at them.
  for (size_t i = 0; i < objectSpawners.size(); ++i) {
    objectSpawners[i].requiredTags = objectSpawnerTags[i].empty() ? nullptr : objectSpawnerTags[i].data();
  }
  objectSpawnerList.count = static_cast<uint32_t>(objectSpawners.size());
  objectSpawnerList.spawners = objectSpawners.empty() ? nullptr : objectSpawners.data();
}

void GOM::createTransientObjectsForFace(TerrainFace* face) {
  const uint64_t mask = removedTransientObjectsMaskForFace(face);
  const TerrainFaceVert* first = face->verts[0];
  const glm::dvec3 offsetCenter = face->centerNormalized + glm::dvec3(1.2);

  // Zeroed for every face: an entry a native function counted but did not write reads 0 (no
  // type), never a type left over from another face.
  std::memset(transientTypeBuffer, 0, sizeof transientTypeBuffer);
  int32_t count = 0;
  for (auto function : transientTypeFunctions) {
    count = function(nativeCallbackTable, count, transientTypeBuffer, first->biomeTags.data(),
                     static_cast<int32_t>(first->biomeTags.size()), &face->centerNormalized.x,
                     &offsetCenter.x, face->uniqueID, face->level, first->baseAltitude,
                     static_cast<double>(first->heightDeviation), first->extraData[0]);
    if (count >= kTransientTypeCount) break;
    // A negative count would have the next library write before the buffer.
    if (count < 0) count = 0;
  }
  if (count <= 0) return;
  if (count > kMaxTransientObjects) {
    VXLog("Greater than 63 transient objects not supported for a single face, as removal is stored "
          "in a uint64_t bitmask. Some objects will not be loaded.");
    count = kMaxTransientObjects;
  }
  // The natives fill at most the first 50 entries; entries beyond are never read.
  const int32_t readable = std::min<int32_t>(count, kTransientTypeCount);
  for (int32_t index = 0; index < readable; ++index) {
    if (mask & (uint64_t(1) << index)) continue;
    const uint32_t type = static_cast<uint32_t>(transientTypeBuffer[index]);
    auto info = objectTypeInfos.find(type);
    if (info == objectTypeInfos.end()) continue;
    const uint64_t objectID = (static_cast<uint64_t>(index) << 56) | face->uniqueID;
    try {
      placeTransientObject(face, objectID, type, info->second);
    } catch (const LuaException&) {
      // Logged with its traceback by the call; the face's other objects still come.
    }
  }
}

void GOM::placeTransientObject(TerrainFace* face, uint64_t objectID, uint32_t type,
                               const GameObjectTypeInfo& info) {
  auto R = [&](uint32_t k) { return hashValue(objectID, seed, k); };

  float scale = static_cast<float>(info.scale);
  if (info.randomMaxScale > scale) {
    scale = static_cast<float>(scale + (info.randomMaxScale - scale) * R(9336));
  }

  const glm::dvec3 point = randomPointInTriangle(face->verts[0]->pos, face->verts[1]->pos,
                                                 face->verts[2]->pos, R(60), R(61));
  const glm::dvec3 direction = point / glm::length(point);
  glm::dvec3 surface = terrain->getHighestDetailTerrainPointAtNormalizedPoint(direction, face, false);
  if (!(glm::dot(surface, surface) > 0.9999999)) return;

  if (info.randomShiftUpMax != 0.0 || info.randomShiftDownMin != 0.0) {
    const double shift =
        (info.randomShiftDownMin + (info.randomShiftUpMax - info.randomShiftDownMin) * R(2182)) *
        kModelUnit;
    surface += direction * (shift * scale);
  }

  const float a = static_cast<float>(R(45));
  const float b = static_cast<float>(R(46));
  const float c = static_cast<float>(R(47));
  const glm::dvec3 r(2.0 * a - 1.0, 2.0 * b - 1.0, 2.0 * c - 1.0);
  glm::dvec3 up = direction;
  if (info.allowsAnyInitialRotation) {
    const float s1 = static_cast<float>(R(345));
    const float s2 = static_cast<float>(R(346));
    const float s3 = static_cast<float>(R(347));
    up = glm::normalize(glm::dvec3(s1 - 0.5, s2 - 0.5, s3 - 0.5));
  }
  // The inverse of a right-handed look-at view from the origin towards `forward` with `up`.
  const glm::dvec3 forward = glm::normalize(glm::cross(up, r));
  const glm::dvec3 x = glm::normalize(glm::cross(forward, up));
  const glm::dvec3 y = glm::cross(x, forward);
  const glm::dmat3 rotation(x, y, -forward);

  GameObject* object =
      loadObject(objectID, face, face, false, nullptr, nullptr, info.physicsType, false,
                 RENDER_TYPE_STATIC, type, surface, rotation, glm::dvec3(0.0), scale);
  if (!object) return;
  face->objectIDs->insert(objectID);
  objectWasLoaded(object);
}
