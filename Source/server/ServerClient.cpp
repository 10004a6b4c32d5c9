/*
 * Turns a player identifier into a client id and a short name, and gives ServerClient a send
 * helper that wraps a type and a borrowed body into a ServerData for sendData, which transports
 * override.
 */
#include "server/ServerClient.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

uint64_t clientIDFromPlayerID(const std::string& playerID) {
  bool decimal = !playerID.empty() && playerID.size() < 22;
  for (char c : playerID) {
    if (c < '0' || c > '9') decimal = false;
  }
  if (decimal) {
    // strtoull leaves errno alone on success, so it is cleared first; ERANGE then means the digits
    // exceed 64 bits, and the base-16 reading below is used instead.
    errno = 0;
    unsigned long long value = std::strtoull(playerID.c_str(), nullptr, 10);
    if (errno != ERANGE) return value;
  }
  std::string first = playerID.substr(0, 16);
  return std::strtoull(first.c_str(), nullptr, 16);
}

std::string clientNameForPlayerID(const std::string& playerID) { return playerID.substr(0, 6); }

ServerClient::ServerClient(std::string name_, std::string idString_)
    : name(std::move(name_)), idString(std::move(idString_)), clientID(clientIDFromPlayerID(idString)) {}

void ServerClient::sendData(const ServerData& /*message*/) {}

void ServerClient::send(uint8_t type, std::string_view body) {
  ServerData message;
  message.type = type;
  // The body is only read during the call.
  message.data = body.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
  message.size = body.size();
  sendData(message);
}
