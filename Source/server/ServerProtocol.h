#pragma once
// The messages between the server and its clients.
//
// A message is a one-byte type and a body written by cereal's binary archive (little-endian, no
// padding; text as a u64 byte count and the bytes; sets, maps and lists as a u64 count and the
// elements in ascending key order). A versioned record writes its u32 class version (from
// foundation/Records.h) the first time its type occurs in a body, right before its fields; later
// occurrences in the same body carry none, and a body as a whole never carries one. A serialised
// Lua value travels as text holding the bytes of serializeLuaValue; empty text is nil.
//
// The same messages travel over the internal server's queues (ServerData records, below) and, as
// one reliable packet of the type byte followed by the body, over a network connection.
//
// Encoders return the body, or empty bytes after "Failed to serialize object - %s" (only a
// failing stream can cause it). Decoders read bodies that came from outside through
// BoundedBinaryInputArchive: every count and length is checked against the bytes left before
// anything is allocated and nothing past the body is read; a body that does not decode logs
// "Failed to unserialize object - %s" and gives false, and the caller drops the message. Bytes
// after the last field are ignored. Codecs keep no state and run on any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <cereal/cereal.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "foundation/Records.h"

// ---- Message types ---------------------------------------------------------------------------

// Server to client.
enum ServerDataType : uint8_t {
  SERVER_DATA_TYPE_INITIAL_WORLD_DATA = 1,                    // InitialWorldData, first after a join
  SERVER_DATA_TYPE_JOIN_REJECTION = 2,                        // JoinRejection
  SERVER_DATA_TYPE_WORLD_TIME = 3,                            // WorldTimeData
  SERVER_DATA_TYPE_OBJECT_REMOVED = 4,                        // object id, ObjectNotification list
  SERVER_DATA_TYPE_MODIFIED_FACE_GROUP = 5,                   // ClientModifiedFaceGroup
  SERVER_DATA_TYPE_MODIFIED_FACE = 6,                         // face id, ClientModifiedFace
  SERVER_DATA_TYPE_MODIFIED_VERT_GROUP = 7,                   // ClientModifiedVertGroup
  SERVER_DATA_TYPE_MODIFIED_VERT = 8,                         // vertex id, ClientModifiedVert
  SERVER_DATA_TYPE_OBJECT_UPDATES = 9,                        // ObjectUpdatesData
  SERVER_DATA_TYPE_OBJECTS_CREATED = 10,                      // ObjectsCreatedData
  SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING = 11,             // one byte
  SERVER_DATA_TYPE_FACE_OBJECT_STATES = 12,                   // FaceObjectStatesData
  SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST = 13,  // FunctionCallRequest, never answered
  SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE = 14,        // FunctionCallResponse
  SERVER_DATA_TYPE_SERVER_SIGNAL = 15,                        // no body
};

// Client to server (17 is unused). The server reads only 18 and 19.
enum ClientDataType : uint8_t {
  CLIENT_DATA_TYPE_JOIN_REQUEST = 16,          // ClientJoinRequest
  CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION = 18,  // FunctionCallRequest
  CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS = 19,  // face id (u64)
};

// ---- Transport records -----------------------------------------------------------------------

// One message. On a queue the block is malloc'd and belongs to whoever takes the record off the
// queue, who releases it with freeServerData; a record handed to a dispatcher may instead point
// into a buffer it does not own (a network packet), valid only during that call. No block when
// the body is empty.
struct ServerData {
  uint8_t type = 0;
  unsigned char* data = nullptr;
  uint64_t size = 0;
};

// A record holding a malloc'd copy of `body` (no block when it is empty).
ServerData makeServerData(uint8_t type, std::string_view body);
// Frees the block and leaves the record empty.
void freeServerData(ServerData& message);
inline std::string_view serverDataBody(const ServerData& message) {
  return std::string_view(reinterpret_cast<const char*>(message.data), static_cast<size_t>(message.size));
}

// What the client side asks of the internal-server thread.
enum ServerInputType : uint8_t {
  SERVER_INPUT_CLIENT_DATA = 0,                // clientData from the local client
  SERVER_INPUT_ALLOW_LAN_CONNECTIONS = 1,
  SERVER_INPUT_DISALLOW_LAN_CONNECTIONS = 2,
  SERVER_INPUT_STOP = 3,
};

// The element of the internal server's input queue; only kind SERVER_INPUT_CLIENT_DATA carries
// a block in clientData.
struct ClientToServerMessage {
  uint8_t kind = SERVER_INPUT_CLIENT_DATA;
  ServerData clientData;
};

// ---- Shared field encodings ------------------------------------------------------------------

namespace glm {
// Three f64, x, y, z.
template <class Archive>
void serialize(Archive& archive, glm::dvec3& v) {
  archive(v.x, v.y, v.z);
}
// Nine f64, column after column, each column x, y, z.
template <class Archive>
void serialize(Archive& archive, glm::dmat3& m) {
  for (int column = 0; column < 3; ++column) archive(m[column].x, m[column].y, m[column].z);
}
}  // namespace glm

namespace protocol_detail {
// A flag is one byte, 0 or 1; any non-zero byte reads as true.
template <class Archive>
void flagByte(Archive& archive, bool& flag) {
  if constexpr (Archive::is_loading::value) {
    uint8_t byte = 0;
    archive(byte);
    flag = byte != 0;
  } else {
    uint8_t byte = flag ? 1 : 0;
    archive(byte);
  }
}
// A list: the count, then the elements. Read one element at a time, so that a count that the
// body cannot hold fails at the end of the bytes instead of sizing the list up front.
template <class Archive, class T>
void list(Archive& archive, std::vector<T>& elements) {
  cereal::size_type count = elements.size();
  archive(cereal::make_size_tag(count));
  if constexpr (Archive::is_loading::value) {
    elements.clear();
    for (cereal::size_type i = 0; i < count; ++i) archive(elements.emplace_back());
  } else {
    for (T& element : elements) archive(element);
  }
}
}  // namespace protocol_detail

// ---- Bodies ------------------------------------------------------------------------------------

// One enabled mod of a world (versioned). The version may be empty.
struct ModNameAndVersion {
  std::string name;
  std::string version;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(name, version);
  }
  bool operator==(const ModNameAndVersion&) const = default;
};
CEREAL_CLASS_VERSION(ModNameAndVersion, recordVersions::ModNameAndVersion);

// Message 1: what a client needs of the world when it joins.
struct InitialWorldData {
  double worldTime = 0.0;
  double speedMultiplier = 0.0;
  int32_t speedMultiplierIndex = 0;
  double sunRotationSpeed = 0.0;  // radians per second of world time
  double yearSpeed = 0.0;         // years per second of world time
  int32_t terrainLevelReduction = 0;
  bool globalTimeZone = false;
  int32_t typeMapIndex = 0;  // N of the world's "typeMap_N"
  std::string worldName;
  std::string worldID;
  std::string fileServerPort;  // empty when no file server runs
  std::string seed;
  std::string clientData;  // serialised Lua value for this client
  std::string serializedWorldGenOptions;
  std::vector<ModNameAndVersion> mods;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(worldTime, speedMultiplier, speedMultiplierIndex, sunRotationSpeed, yearSpeed,
            terrainLevelReduction);
    protocol_detail::flagByte(archive, globalTimeZone);
    archive(typeMapIndex, worldName, worldID, fileServerPort, seed, clientData,
            serializedWorldGenOptions);
    protocol_detail::list(archive, mods);
  }
  bool operator==(const InitialWorldData&) const = default;
};

// Message 2 (versioned).
struct JoinRejection {
  std::string reason;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(reason);
  }
  bool operator==(const JoinRejection&) const = default;
};
CEREAL_CLASS_VERSION(JoinRejection, recordVersions::JoinRejection);

// Message 3.
struct WorldTimeData {
  double worldTime = 0.0;
  double speedMultiplier = 0.0;
  int32_t speedMultiplierIndex = 0;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(worldTime, speedMultiplier, speedMultiplierIndex);
  }
  bool operator==(const WorldTimeData&) const = default;
};

// One modified terrain face as a client sees it (no version).
struct ClientModifiedFace {
  uint64_t transientRemovalMask = 0;  // bit i: the face's transient object i is removed
  std::set<uint64_t> storedObjects;
  std::string sharedState;  // serialised Lua value

  template <class Archive>
  void serialize(Archive& archive) {
    archive(transientRemovalMask, storedObjects, sharedState);
  }
  bool operator==(const ClientModifiedFace&) const = default;
};

// One modified terrain vertex as a client sees it. Its class version is registered, but the
// record is written without one.
struct ClientModifiedVert {
  int16_t offset = 0;  // fill layers minus dig steps, in steps of 2^-23
  std::set<uint32_t> modifications;  // of the top layer
  uint32_t fillType = 0;             // of the top fill layer; 0 without one
  std::string sharedState;           // serialised Lua value

  template <class Archive>
  void serialize(Archive& archive) {
    archive(offset, modifications, fillType, sharedState);
  }
  bool operator==(const ClientModifiedVert&) const = default;
};
CEREAL_CLASS_VERSION(ClientModifiedVert, recordVersions::ClientModifiedVert);

// Message 5.
struct ClientModifiedFaceGroup {
  uint64_t groupID = 0;
  std::map<uint64_t, ClientModifiedFace> faces;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(groupID, faces);
  }
  bool operator==(const ClientModifiedFaceGroup&) const = default;
};

// Message 7.
struct ClientModifiedVertGroup {
  uint64_t groupID = 0;
  std::map<uint64_t, ClientModifiedVert> verts;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(groupID, verts);
  }
  bool operator==(const ClientModifiedVertGroup&) const = default;
};

// An object's replicated state (versioned; also part of the stored object record).
struct GameObjectSharedServerStateSaveData {
  uint32_t objectTypeIndex = 0;
  glm::dvec3 pos{0.0};
  glm::dvec3 velocity{0.0};
  glm::dmat3 rotation{1.0};
  double scale = 1.0;
  uint32_t renderType = 0;
  uint32_t physicsType = 0;
  bool dynamicPhysics = false;
  bool stored = false;
  std::string sharedState;  // serialised Lua value; empty when none

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(objectTypeIndex, pos, velocity, rotation, scale, renderType, physicsType);
    protocol_detail::flagByte(archive, dynamicPhysics);
    protocol_detail::flagByte(archive, stored);
    archive(sharedState);
  }
  bool operator==(const GameObjectSharedServerStateSaveData&) const = default;
};
CEREAL_CLASS_VERSION(GameObjectSharedServerStateSaveData,
                     recordVersions::GameObjectSharedServerStateSaveData);

// A created object with its owner face (versioned); the value of message 10's map.
struct GameObjectCreationDataWithOwnerTriID {
  uint64_t ownerTriID = 0;
  GameObjectSharedServerStateSaveData state;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(ownerTriID, state);
  }
  bool operator==(const GameObjectCreationDataWithOwnerTriID&) const = default;
};
CEREAL_CLASS_VERSION(GameObjectCreationDataWithOwnerTriID,
                     recordVersions::GameObjectCreationDataWithOwnerTriID);

// Message 10: object id -> created object.
using ObjectsCreatedData = std::map<uint64_t, GameObjectCreationDataWithOwnerTriID>;

// A notification the scripts queued for an object (no version): a number they chose and a
// serialised Lua value, empty for nil. It travels with the object's next update (message 9) or
// with its removal (message 4).
struct ObjectNotification {
  int32_t typeIndex = 0;
  std::string userData;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(typeIndex, userData);
  }
  bool operator==(const ObjectNotification&) const = default;
};

// A changed object as a client that already knows it gets it; the value of message 9's map. No
// class version: the fields are written inline. The first nine are those of the shared state.
struct ObjectUpdateData {
  uint32_t objectTypeIndex = 0;
  glm::dvec3 pos{0.0};
  glm::dvec3 velocity{0.0};
  glm::dmat3 rotation{1.0};
  double scale = 1.0;
  uint32_t renderType = 0;
  uint32_t physicsType = 0;
  bool dynamicPhysics = false;
  bool stored = false;
  bool snap = false;  // jump to the transform instead of moving there
  std::vector<ObjectNotification> notifications;
  std::string sharedStateDelta;  // serialised result of the delta hook; empty for nil or no hook
  std::string sharedState;       // always empty in updates; read and ignored by clients

  template <class Archive>
  void serialize(Archive& archive) {
    archive(objectTypeIndex, pos, velocity, rotation, scale, renderType, physicsType);
    protocol_detail::flagByte(archive, dynamicPhysics);
    protocol_detail::flagByte(archive, stored);
    protocol_detail::flagByte(archive, snap);
    protocol_detail::list(archive, notifications);
    archive(sharedStateDelta, sharedState);
  }
  bool operator==(const ObjectUpdateData&) const = default;
};

// Message 9: object id -> update.
using ObjectUpdatesData = std::map<uint64_t, ObjectUpdateData>;

// Message 12: the states of the objects stored on one face.
struct FaceObjectStatesData {
  uint64_t faceID = 0;
  std::map<uint64_t, GameObjectSharedServerStateSaveData> objects;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(faceID, objects);
  }
  bool operator==(const FaceObjectStatesData&) const = default;
};

// Messages 13 and 18.
struct FunctionCallRequest {
  int32_t callID = 0;
  std::string functionName;
  std::string serializedArgument;  // serialised Lua value; empty for nil
  bool wantsResponse = false;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(callID, functionName, serializedArgument);
    protocol_detail::flagByte(archive, wantsResponse);
  }
  bool operator==(const FunctionCallRequest&) const = default;
};

// Message 14.
struct FunctionCallResponse {
  int32_t callID = 0;              // the request's
  std::string serializedResult;  // serialised Lua value; empty for nil or no result

  template <class Archive>
  void serialize(Archive& archive) {
    archive(callID, serializedResult);
  }
  bool operator==(const FunctionCallResponse&) const = default;
};

// Message 16 (versioned): sent by a client's network connection when it connects. The last field
// is never assigned by the client nor read by the server; it is written as 0.
struct ClientJoinRequest {
  std::string clientName;  // the first six characters of the player identifier
  std::string playerID;
  uint16_t unused = 0;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(clientName, playerID, unused);
  }
  bool operator==(const ClientJoinRequest&) const = default;
};
CEREAL_CLASS_VERSION(ClientJoinRequest, recordVersions::ClientJoinRequest);

// ---- Codecs --------------------------------------------------------------------------------------

std::string encodeInitialWorldData(const InitialWorldData& data);
bool decodeInitialWorldData(std::string_view body, InitialWorldData& data);

std::string encodeJoinRejection(const JoinRejection& rejection);
bool decodeJoinRejection(std::string_view body, JoinRejection& rejection);

std::string encodeWorldTimeData(const WorldTimeData& data);
bool decodeWorldTimeData(std::string_view body, WorldTimeData& data);

std::string encodeModifiedFaceGroup(const ClientModifiedFaceGroup& group);
bool decodeModifiedFaceGroup(std::string_view body, ClientModifiedFaceGroup& group);

// Message 6: the face id, then the face.
std::string encodeModifiedFace(uint64_t faceID, const ClientModifiedFace& face);
bool decodeModifiedFace(std::string_view body, uint64_t& faceID, ClientModifiedFace& face);

std::string encodeModifiedVertGroup(const ClientModifiedVertGroup& group);
bool decodeModifiedVertGroup(std::string_view body, ClientModifiedVertGroup& group);

// Message 8: the vertex id, then the vertex.
std::string encodeModifiedVert(uint64_t vertID, const ClientModifiedVert& vert);
bool decodeModifiedVert(std::string_view body, uint64_t& vertID, ClientModifiedVert& vert);

std::string encodeObjectsCreated(const ObjectsCreatedData& objects);
bool decodeObjectsCreated(std::string_view body, ObjectsCreatedData& objects);

std::string encodeObjectUpdates(const ObjectUpdatesData& updates);
bool decodeObjectUpdates(std::string_view body, ObjectUpdatesData& updates);

// Message 4: the removed object's id, then the notifications queued for it (a u64 count and each
// notification).
std::string encodeObjectRemoved(uint64_t objectID, const std::vector<ObjectNotification>& notifications);
bool decodeObjectRemoved(std::string_view body, uint64_t& objectID,
                         std::vector<ObjectNotification>& notifications);

// Message 11: one byte.
std::string encodeTerrainFinishedLoading(uint8_t dataSent);
bool decodeTerrainFinishedLoading(std::string_view body, uint8_t& dataSent);

std::string encodeFaceObjectStates(const FaceObjectStatesData& states);
bool decodeFaceObjectStates(std::string_view body, FaceObjectStatesData& states);

std::string encodeFunctionCallRequest(const FunctionCallRequest& request);
bool decodeFunctionCallRequest(std::string_view body, FunctionCallRequest& request);

std::string encodeFunctionCallResponse(const FunctionCallResponse& response);
bool decodeFunctionCallResponse(std::string_view body, FunctionCallResponse& response);

std::string encodeClientJoinRequest(const ClientJoinRequest& request);
bool decodeClientJoinRequest(std::string_view body, ClientJoinRequest& request);

// Message 19: the face id.
std::string encodeRequestFaceObjects(uint64_t faceID);
bool decodeRequestFaceObjects(std::string_view body, uint64_t& faceID);
