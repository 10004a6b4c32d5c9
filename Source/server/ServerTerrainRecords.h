#pragma once
// The server terrain's stored records: anchors in the world database's "anchors" table, face
// groups and per-face stored objects in "tri", vertex groups in "vert". Every key is the 8 bytes
// of a u64, least significant first (serializeUniqueID).
//
// "tri" holds two kinds of record: a face's stored-object list under the face id, and a face
// group under its group key with the top bit set (faceGroupRecordKey). Face ids never set that
// bit, so the two kinds never share a key. Worlds written before kept face groups under the bare
// group key, where the group of the level-13 face k/0/.../0 and the list of base face k both lay
// under k; the server terrain moves such records to their own keys when it opens the table.
//
// Values are cereal binary archives with the class versions of foundation/Records.h (a version
// written once per archive, before the first record of its class). Values are decoded with
// bounds (a count or length beyond the bytes left fails before anything is allocated); one that
// does not decode is logged with an "ERROR:" line naming the table and key and counts as absent.
// Used on the internal-server thread.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cereal/cereal.hpp>

#include "foundation/Records.h"
#include "terrain/TerrainIDs.h"

// An anchor keeps its face and the region `type` names subdivided down to `subdivisionLevel`.
// Type 2: the face and every face of its level touching it; any other type: the face alone.
// Stored: face id, type, level (14 bytes with the version). In memory it also lists the faces of
// the anchor's level it holds.
struct TerrainAnchor {
  FaceID faceID = 0;
  uint8_t type = 1;
  uint8_t subdivisionLevel = 0;
  std::set<FaceID> heldFaces;  // not stored

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(faceID, type, subdivisionLevel);
  }
};
CEREAL_CLASS_VERSION(TerrainAnchor, recordVersions::TerrainAnchor);

// An anchor that lasts 60 seconds of ticks; never stored.
struct TemporaryAnchor {
  uint64_t anchorID = 0;
  FaceID faceID = 0;
  float age = 0.0f;
};

// The objects stored on one face (stored under the face id).
struct ServerModifiedFaceStoredObjects {
  std::set<uint64_t> objectIDs;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(objectIDs);
  }
  bool operator==(const ServerModifiedFaceStoredObjects&) const = default;
};
CEREAL_CLASS_VERSION(ServerModifiedFaceStoredObjects,
                     recordVersions::ServerModifiedFaceStoredObjects);

// One modified face inside its group.
struct ServerModifiedFace {
  // Bit i: the face's transient object i is removed; all ones: no transient objects any more.
  uint64_t transientRemovalMask = 0;
  std::set<uint64_t> objectIDs;  // where groups before version 2 kept the stored objects
  std::string privateState;      // serialised script values; empty: none
  std::string sharedState;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(transientRemovalMask, objectIDs, privateState, sharedState);
  }
  bool operator==(const ServerModifiedFace&) const = default;
};
CEREAL_CLASS_VERSION(ServerModifiedFace, recordVersions::ServerModifiedFace);

// The modified faces of one level-13 region (stored under the group key). From version 2 a flag
// byte follows the faces: 1 when the faces' stored objects live in their own records.
struct ServerModifiedFaceGroup {
  uint64_t groupKey = 0;
  std::map<FaceID, ServerModifiedFace> faces;
  uint8_t storedObjectsFlag = 0;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t version) {
    archive(groupKey, faces);
    if (version >= 2) archive(storedObjectsFlag);
    else storedObjectsFlag = 0;
  }
  bool operator==(const ServerModifiedFaceGroup&) const = default;
};
CEREAL_CLASS_VERSION(ServerModifiedFaceGroup, recordVersions::ServerModifiedFaceGroup);

// One fill layer of a vertex.
struct ServerModifiedVertFillData {
  uint32_t fillType = 0;
  std::set<uint32_t> modifications;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(fillType, modifications);
  }
  bool operator==(const ServerModifiedVertFillData&) const = default;
};
CEREAL_CLASS_VERSION(ServerModifiedVertFillData, recordVersions::ServerModifiedVertFillData);

// One modified vertex inside its group. Its fill offset is layers − digs; what shows is the top
// layer's fill type and modification set (0 and the vertex's own set without layers).
struct ServerModifiedVert {
  uint16_t digCount = 0;
  std::vector<ServerModifiedVertFillData> layers;  // the last one is the top layer
  std::set<uint32_t> modifications;                // visible while there is no layer
  std::string privateState;
  std::string sharedState;

  template <class Archive>
  void save(Archive& archive, const std::uint32_t /*version*/) const {
    archive(digCount, layers, modifications, privateState, sharedState);
  }
  // The layers are read one at a time, each against the bytes left: a damaged count costs what
  // the record really holds, never storage sized to the count.
  template <class Archive>
  void load(Archive& archive, const std::uint32_t /*version*/) {
    archive(digCount);
    cereal::size_type count = 0;
    archive(cereal::make_size_tag(count));
    layers.clear();
    for (cereal::size_type i = 0; i < count; ++i) {
      ServerModifiedVertFillData layer;
      archive(layer);
      layers.push_back(std::move(layer));
    }
    archive(modifications, privateState, sharedState);
  }
  bool operator==(const ServerModifiedVert&) const = default;

  int16_t fillOffset() const {
    return static_cast<int16_t>(static_cast<int64_t>(layers.size()) - digCount);
  }
  uint32_t visibleFillType() const { return layers.empty() ? 0 : layers.back().fillType; }
  const std::set<uint32_t>& visibleModifications() const {
    return layers.empty() ? modifications : layers.back().modifications;
  }
  std::set<uint32_t>& visibleModifications() {
    return layers.empty() ? modifications : layers.back().modifications;
  }
};
CEREAL_CLASS_VERSION(ServerModifiedVert, recordVersions::ServerModifiedVert);

// The modified vertices of one vertex group (stored under the vert group key).
struct ServerModifiedVertGroup {
  uint64_t groupKey = 0;
  std::map<VertID, ServerModifiedVert> verts;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(groupKey, verts);
  }
  bool operator==(const ServerModifiedVertGroup&) const = default;
};
CEREAL_CLASS_VERSION(ServerModifiedVertGroup, recordVersions::ServerModifiedVertGroup);

// The value bytes of a record; "" after "ERROR:Failed to serialize ..." (a failing stream only).
std::string encodeTerrainRecord(const TerrainAnchor& record);
std::string encodeTerrainRecord(const ServerModifiedFaceStoredObjects& record);
std::string encodeTerrainRecord(const ServerModifiedFaceGroup& record);
std::string encodeTerrainRecord(const ServerModifiedVertGroup& record);

// Reads a stored value of table `table` under `key`. False, after
// "ERROR:Failed to read <table> record <key hex> - <reason>", when the bytes do not decode; the
// record may then hold part of what was read.
bool decodeTerrainRecord(std::string_view bytes, TerrainAnchor& record, const char* table, uint64_t key);
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedFaceStoredObjects& record,
                         const char* table, uint64_t key);
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedFaceGroup& record, const char* table,
                         uint64_t key);
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedVertGroup& record, const char* table,
                         uint64_t key);

// The u64 of a database key: its first 8 bytes, least significant first. False for a key shorter
// than 8 bytes.
bool uniqueIDFromKey(std::string_view key, uint64_t& id);

// The "tri" key of a face group's record (see above), and whether a "tri" key is one.
inline constexpr uint64_t kFaceGroupRecordKeyBit = 1ULL << 63;
inline constexpr uint64_t faceGroupRecordKey(uint64_t groupKey) { return groupKey | kFaceGroupRecordKeyBit; }
inline constexpr bool isFaceGroupRecordKey(uint64_t key) { return (key & kFaceGroupRecordKeyBit) != 0; }

// What the record under a "tri" key of the layout before face groups had their own keys holds.
enum class OldTriRecord {
  StoredObjects,  // a face's stored-object list: it stays where it is
  FaceGroup,      // a face group: it moves to faceGroupRecordKey
  Unknown,        // a base face's key whose bytes read as both kinds or as neither: it stays
};
// Level bits set: a face's list. Level bits clear: a group key, except that the key k of base face
// k (k < 20) also named that face's list; there the bytes decide: a list is exactly the encoding
// of what it decodes to, a group decodes with its own key as its group key.
OldTriRecord classifyOldTriRecord(uint64_t key, std::string_view bytes);
