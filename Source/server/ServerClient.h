#pragma once
// One connected client of a Server and its transport.
//
// The transport (the internal-server controller for the local player, a network host's client
// for a remote one) derives from ServerClient and overrides sendData. Whoever creates a client
// deletes it; the Server only keeps a pointer while the client is connected. Every field and
// sendData are used on the internal-server thread only; a transport hands the bytes on to its
// own thread inside sendData.

#include <cstdint>
#include <string>
#include <string_view>

#include <glm/vec3.hpp>

#include "server/ServerProtocol.h"

// The client identifier of a player identifier: the decimal value when the text is not empty,
// holds only decimal digits, is shorter than 22 characters and fits in 64 bits; otherwise its
// first 16 characters read as strtoull reads base 16 (leading white space, a sign and "0x"
// accepted; the longest run of hexadecimal digits; 0 when there is none).
uint64_t clientIDFromPlayerID(const std::string& playerID);

class ServerClient {
 public:
  ServerClient(std::string name, std::string idString);
  virtual ~ServerClient() = default;
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // Delivers one message to the client. The body belongs to the caller and is valid only during
  // the call: a transport copies what it keeps. The base class sends nothing.
  virtual void sendData(const ServerData& message);
  // sendData of a message of that type whose body is `body`.
  void send(uint8_t type, std::string_view body);

  std::string name;      // for the local player the first six characters of idString
  std::string idString;  // the player identifier
  uint64_t clientID;     // clientIDFromPlayerID(idString)
  // Reported by the scripts ("updateClientData").
  glm::dvec3 position{0.0};
  glm::dvec3 direction{0.0};
  int32_t detailMode = 0;  // 0: the server terrain keeps its finest anchor around the client
  glm::dvec3 normalizedPos{0.0};
  // Set by the server terrain once it has told the client that its terrain finished loading.
  bool terrainFinishedLoadingSent = false;
};

// The first six characters of a player identifier (all of it when shorter): the local player's
// client name.
std::string clientNameForPlayerID(const std::string& playerID);
