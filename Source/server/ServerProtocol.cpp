/*
 * Implements the message codecs and the transport record helpers. Every encoder and decoder passes
 * its fields through the shared encode and decode templates, which log a failure under one common
 * wording. Bodies travel as malloc'd blocks inside ServerData; makeServerData copies a body in,
 * and freeServerData releases the block.
 */
#include "server/ServerProtocol.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/Log.h"
#include "server/RecordCodec.h"

ServerData makeServerData(uint8_t type, std::string_view body) {
  ServerData message;
  message.type = type;
  // An empty body allocates nothing, leaving data null and size 0.
  if (body.empty()) return message;
  message.data = static_cast<unsigned char*>(std::malloc(body.size()));
  // A failed allocation throws bad_alloc instead of returning a record without a block.
  if (!message.data) throw std::bad_alloc();
  std::memcpy(message.data, body.data(), body.size());
  message.size = body.size();
  return message;
}

void freeServerData(ServerData& message) {
  // Because free of a null pointer does nothing, an empty record can be freed. Resetting the
  // fields makes a second call do nothing too.
  std::free(message.data);
  message.data = nullptr;
  message.size = 0;
}

namespace {

// One body, logged as the protocol's own failure when the archive fails.
template <class... T>
std::string encode(const T&... fields) {
  std::string error;
  // A failure is reported through the error text, not by an exception, and it is logged here
  // before the body is returned.
  std::string body = encodeRecordFields(error, fields...);
  if (!error.empty()) VXLog("Failed to serialize object - %s", error.c_str());
  return body;
}

// Reads the fields in order from the body alone. On a failure the fields may hold part of what
// was read; callers drop the message.
template <class... T>
bool decode(std::string_view body, T&... fields) {
  std::string error;
  // The fields are read in the order given, the same order their encoder wrote them.
  if (decodeRecordFields(body, error, fields...)) return true;
  VXLog("Failed to unserialize object - %s", error.c_str());
  return false;
}

}  // namespace

std::string encodeInitialWorldData(const InitialWorldData& data) { return encode(data); }
bool decodeInitialWorldData(std::string_view body, InitialWorldData& data) { return decode(body, data); }

std::string encodeJoinRejection(const JoinRejection& rejection) { return encode(rejection); }
bool decodeJoinRejection(std::string_view body, JoinRejection& rejection) {
  return decode(body, rejection);
}

std::string encodeWorldTimeData(const WorldTimeData& data) { return encode(data); }
bool decodeWorldTimeData(std::string_view body, WorldTimeData& data) { return decode(body, data); }

std::string encodeModifiedFaceGroup(const ClientModifiedFaceGroup& group) { return encode(group); }
bool decodeModifiedFaceGroup(std::string_view body, ClientModifiedFaceGroup& group) {
  return decode(body, group);
}

std::string encodeModifiedFace(uint64_t faceID, const ClientModifiedFace& face) {
  return encode(faceID, face);
}
bool decodeModifiedFace(std::string_view body, uint64_t& faceID, ClientModifiedFace& face) {
  return decode(body, faceID, face);
}

std::string encodeModifiedVertGroup(const ClientModifiedVertGroup& group) { return encode(group); }
bool decodeModifiedVertGroup(std::string_view body, ClientModifiedVertGroup& group) {
  return decode(body, group);
}

std::string encodeModifiedVert(uint64_t vertID, const ClientModifiedVert& vert) {
  return encode(vertID, vert);
}
bool decodeModifiedVert(std::string_view body, uint64_t& vertID, ClientModifiedVert& vert) {
  return decode(body, vertID, vert);
}

std::string encodeObjectsCreated(const ObjectsCreatedData& objects) { return encode(objects); }
bool decodeObjectsCreated(std::string_view body, ObjectsCreatedData& objects) {
  return decode(body, objects);
}

std::string encodeObjectUpdates(const ObjectUpdatesData& updates) { return encode(updates); }
bool decodeObjectUpdates(std::string_view body, ObjectUpdatesData& updates) {
  return decode(body, updates);
}

namespace {
// The notification list of message 4, read one element at a time like every list of a body.
struct NotificationList {
  // A pointer lets the same wrapper serve both the encoder (which reads the list) and the decoder
  // (which fills it).
  std::vector<ObjectNotification>* notifications;

  template <class Archive>
  void serialize(Archive& archive) {
    // Going through protocol_detail::list means the count is checked one element at a time. The
    // wrapper's serialize takes no version, so no class version is written for it.
    protocol_detail::list(archive, *notifications);
  }
};
}  // namespace

std::string encodeObjectRemoved(uint64_t objectID, const std::vector<ObjectNotification>& notifications) {
  // Writing does not change the list.
  return encode(objectID, NotificationList{const_cast<std::vector<ObjectNotification>*>(&notifications)});
}
bool decodeObjectRemoved(std::string_view body, uint64_t& objectID,
                         std::vector<ObjectNotification>& notifications) {
  // The wrapper points at the caller's vector, so the decoded notifications land in it directly.
  NotificationList list{&notifications};
  return decode(body, objectID, list);
}

// The flag is one raw byte, written and read without a size tag.
std::string encodeTerrainFinishedLoading(uint8_t dataSent) { return encode(dataSent); }
bool decodeTerrainFinishedLoading(std::string_view body, uint8_t& dataSent) {
  return decode(body, dataSent);
}

std::string encodeFaceObjectStates(const FaceObjectStatesData& states) { return encode(states); }
bool decodeFaceObjectStates(std::string_view body, FaceObjectStatesData& states) {
  return decode(body, states);
}

std::string encodeFunctionCallRequest(const FunctionCallRequest& request) { return encode(request); }
bool decodeFunctionCallRequest(std::string_view body, FunctionCallRequest& request) {
  return decode(body, request);
}

std::string encodeFunctionCallResponse(const FunctionCallResponse& response) {
  return encode(response);
}
bool decodeFunctionCallResponse(std::string_view body, FunctionCallResponse& response) {
  return decode(body, response);
}

std::string encodeClientJoinRequest(const ClientJoinRequest& request) { return encode(request); }
bool decodeClientJoinRequest(std::string_view body, ClientJoinRequest& request) {
  return decode(body, request);
}

// The body is only the eight bytes of the face id.
std::string encodeRequestFaceObjects(uint64_t faceID) { return encode(faceID); }
bool decodeRequestFaceObjects(std::string_view body, uint64_t& faceID) {
  return decode(body, faceID);
}
