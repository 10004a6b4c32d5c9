/*
 * Implements the GOMWorld fixture. The constructor and reopen both end in bind, which sets the Lua
 * global gom to the bridge of the server/serverGOM module, so each later run, eval, errorOf and
 * create reaches the object manager through that global. create builds a Lua table literal and
 * reads the returned id as hexadecimal text. join connects a recording client and runs one terrain
 * update before clearing what it was sent. The free functions keep the bodies of one message type
 * that decode.
 */
#include "ServerGOMTestSupport.h"


#include <glm/geometric.hpp>

#include "ServerTerrainTestSupport.h"
#include "foundation/Database.h"
#include "scripting/VXLuaRef.h"

namespace server_test {

GOMWorld::GOMWorld(std::vector<std::pair<std::string, std::string>> modules) {
  // Modules are replaced before the world is created, so the new world loads the replaced sources.
  for (const auto& [path, source] : modules) h.replaceModule(path, source);
  if (!h.create("abc")) throw std::runtime_error("the test world was not created");
  bind();
}

void GOMWorld::reopen() {
  h.close();
  // Clients are dropped only after the world is closed, since the world holds pointers to them.
  clients.clear();
  if (!h.reopen()) throw std::runtime_error("the test world was not reopened");
  bind();
}

void GOMWorld::bind() { run("gom = vxrequire('server/serverGOM').bridge"); }

void GOMWorld::run(const std::string& code) { scripting_test::run(lua(), code); }

std::string GOMWorld::eval(const std::string& expression) { return scripting_test::eval(lua(), expression); }

std::string GOMWorld::errorOf(const std::string& code) {
  // On failure pcall returns false and the error, and select(2, ...) takes the error; for code
  // that returns nothing the second value is nil, so `or ''` yields "".
  return eval("select(2, pcall(function() " + code + " end)) or ''");
}

uint64_t GOMWorld::create(const glm::dvec3& pos, const std::string& fields) {
  const std::string result = eval("gom:createGameObject({ objectTypeIndex = 4, addLevel = 20, renderType = 1, pos = " +
                                  luaVec3(pos) + (fields.empty() ? "" : ", " + fields) + " }) or '0'");
  // The id arrives as hex text, or '0' when createGameObject gave nil or false; base 16 turns "1a"
  // into 26 and "0" into 0.
  return std::stoull(result, nullptr, 16);
}

RecordingClient& GOMWorld::join(const std::string& playerID, const glm::dvec3& position) {
  clients.push_back(std::make_unique<RecordingClient>(playerID));
  RecordingClient& client = *clients.back();
  h.server->clientConnected(&client);
  h.server->updateClientData(client.clientID, position, glm::dvec3(0.0, 0.0, 1.0), 1);
  // One terrain update loads the groups around the client; its messages are then cleared, so a
  // test sees only what is sent after joining.
  terrain().update(1.0f / 60.0f, world().worldTime, 1.0);
  client.sent.clear();
  return client;
}

void GOMWorld::tick(int count) {
  for (int i = 0; i < count; ++i) h.tick();
}

bool GOMWorld::storedRecord(uint64_t id, GameObjectSaveData& record) {
  const std::string bytes = objectTable().dataForKey(gameObjectSaveDataKey(id));
  // Empty bytes mean there is no record, and decoding is then not attempted.
  return !bytes.empty() && decodeGameObjectSaveData(bytes, record, id);
}

std::vector<ObjectsCreatedData> createdMessages(const RecordingClient& client) {
  std::vector<ObjectsCreatedData> result;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_OBJECTS_CREATED)) {
    ObjectsCreatedData data;
    if (decodeObjectsCreated(body, data)) result.push_back(std::move(data));
  }
  return result;
}

std::vector<ObjectUpdatesData> updateMessages(const RecordingClient& client) {
  std::vector<ObjectUpdatesData> result;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_OBJECT_UPDATES)) {
    ObjectUpdatesData data;
    if (decodeObjectUpdates(body, data)) result.push_back(std::move(data));
  }
  return result;
}

std::vector<RemovedMessage> removedMessages(const RecordingClient& client) {
  std::vector<RemovedMessage> result;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_OBJECT_REMOVED)) {
    RemovedMessage message;
    if (decodeObjectRemoved(body, message.objectID, message.notifications)) result.push_back(std::move(message));
  }
  return result;
}

}  // namespace server_test
