/*
 * Drives one ENet client host whose single peer is the server: the constructor only starts the
 * connection, serviceEvents drains whatever events are ready each logic frame, send frames one
 * message, and disconnect tears everything down. Failures found in the constructor are only
 * flagged, and serviceEvents turns the flag into the disconnect message, so the report always
 * leaves from the logic thread's frame loop. destroyHost is the shared teardown that leaves no
 * host and no peer; `enetInitialized_` makes sure ENet is deinitialised once, by disconnect or
 * else by the destructor.
 */
#include "logic/NetworkClient.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/Log.h"

namespace {

// Asked for both the host and the connection; messages only ever use channel 0.
constexpr size_t kChannelLimit = 255;
constexpr uint32_t kDisconnectWaitMilliseconds = 3000;
// The join request's client name is the first six characters of the player identifier; substr
// keeps a shorter identifier whole.
constexpr size_t kClientNameLength = 6;

// Frees a received packet on every path out of the receive case.
struct PacketDestroyer {
  void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
};
using OwnedPacket = std::unique_ptr<ENetPacket, PacketDestroyer>;

// The decimal value of the text, taken as 16 bits; text that is not a number gives 0.
uint16_t portFromText(const std::string& portText) {
  // strtol without an end pointer: "abc" gives 0, "7777x" gives 7777, and 70000 is cut to 16 bits
  // as 4464.
  return static_cast<uint16_t>(std::strtol(portText.c_str(), nullptr, 10));
}

}  // namespace

NetworkClient::NetworkClient(NetworkClientOwner& owner, std::string host,
                             const std::string& portText, std::string playerID)
    : owner_(owner), host_(std::move(host)), playerID_(std::move(playerID)) {
  // No host is ever made on this path, so serviceEvents finds only the flag, reports it and
  // returns.
  if (enet_initialize() != 0) {
    VXLog("ERROR:Failed to initialize the network library.");
    failurePending_ = true;
    return;
  }
  enetInitialized_ = true;

  // Room for one peer; the two zeros leave incoming and outgoing bandwidth unlimited.
  enetHost_ = enet_host_create(nullptr, 1, kChannelLimit, 0, 0);
  if (!enetHost_) {
    VXLog("ERROR:Failed to create the network client host.");
    failurePending_ = true;
    return;
  }
  if (enet_host_compress_with_range_coder(enetHost_) != 0)
    VXLog("WARNING:Failed to enable the range coder; packets go out uncompressed.");

  ENetAddress address{};
  // From here on a host exists, so failures go through reportConnectionFailure, which frees it as
  // well as setting the flag.
  if (enet_address_set_host(&address, host_.c_str()) != 0) {
    VXLog("ERROR:Could not resolve the server address \"%s\".", host_.c_str());
    reportConnectionFailure();
    return;
  }
  // The port is set after resolving because enet_address_set_host fills in only the host part.
  address.port = portFromText(portText);

  serverPeer_ = enet_host_connect(enetHost_, &address, kChannelLimit, 0);
  if (!serverPeer_) {
    VXLog("ERROR:Failed to start connecting to %s:%s.", host_.c_str(), portText.c_str());
    reportConnectionFailure();
  }
}

NetworkClient::~NetworkClient() {
  destroyHost();
  if (enetInitialized_) enet_deinitialize();
}

void NetworkClient::reportConnectionFailure() {
  destroyHost();
  failurePending_ = true;
}

void NetworkClient::destroyHost() {
  serverPeer_ = nullptr;
  if (enetHost_) enet_host_destroy(enetHost_);
  enetHost_ = nullptr;
}

void NetworkClient::serviceEvents() {
  if (failurePending_) {
    failurePending_ = false;
    // The report carries a heap-allocated byte holding 1.
    owner_.logicOutputQueue().push(LogicThreadMessage{LOGIC_OUTPUT_DISCONNECTED, new uint8_t(1)});
    return;
  }
  // Rechecked on every pass because a disconnect event destroys the host inside the loop; the loop
  // otherwise ends when no event is ready (0) or servicing fails (negative).
  while (enetHost_) {
    ENetEvent event{};
    if (enet_host_service(enetHost_, &event, 0) <= 0) return;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        VXLog("enet peer connected\n");
        // Sent only once the connect event arrives, since ENet refuses sends on a peer that is not
        // connected yet.
        sendJoinRequest();
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        VXLog("enet peer disconnect\n");
        // Freed before reporting, so later serviceEvents calls find no host and the lost
        // connection is reported exactly once.
        destroyHost();
        owner_.logicOutputQueue().push(
            LogicThreadMessage{LOGIC_OUTPUT_DISCONNECTED, new uint8_t(1)});
        break;
      case ENET_EVENT_TYPE_RECEIVE: {
        // Destroyed when the case ends, after handlePacket and the owner's call have returned.
        OwnedPacket packet(event.packet);
        handlePacket(*packet);
        break;
      }
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
}

void NetworkClient::handlePacket(const ENetPacket& packet) {
  if (packet.dataLength == 0) {
    VXLog("packet too small");
    return;
  }
  ServerData message;
  message.type = packet.data[0];
  message.size = packet.dataLength - 1;
  // A one-byte packet has size 0 and no data pointer; a 5-byte packet gives type data[0], size 4,
  // body from data[1].
  message.data = message.size ? packet.data + 1 : nullptr;

  // A rejection never reaches the owner; the connection stays until the server drops it.
  if (message.type == SERVER_DATA_TYPE_JOIN_REJECTION) {
    VXLog("Rejected from joining server.");
    JoinRejection rejection;
    if (decodeJoinRejection(serverDataBody(message), rejection))
      VXLog("Reason: %s", rejection.reason.c_str());
    return;
  }
  owner_.handleServerData(message);
}

void NetworkClient::sendJoinRequest() {
  ClientJoinRequest request;
  request.clientName = playerID_.substr(0, kClientNameLength);
  request.playerID = playerID_;
  std::string body = encodeClientJoinRequest(request);
  send(CLIENT_DATA_TYPE_JOIN_REQUEST, body.data(), body.size());
}

void NetworkClient::send(uint8_t type, const void* body, size_t size) {
  if (!serverPeer_ || !enetHost_) {
    VXLog("Attempt to send data with no connection.");
    return;
  }
  // One byte longer than the body, for the type byte.
  ENetPacket* packet = enet_packet_create(nullptr, size + 1, ENET_PACKET_FLAG_RELIABLE);
  if (!packet) {
    VXLog("ERROR:Failed to allocate a packet of %zu bytes.", size + 1);
    return;
  }
  packet->data[0] = type;
  if (size) std::memcpy(packet->data + 1, body, size);
  // A refused packet (the connection is not up yet, or it is too large) was never taken by ENet.
  if (enet_peer_send(serverPeer_, 0, packet) != 0 && packet->referenceCount == 0)
    enet_packet_destroy(packet);
}

void NetworkClient::disconnect() {
  if (serverPeer_ && enetHost_) {
    enet_peer_disconnect(serverPeer_, 0);
    bool disconnected = false;
    ENetEvent event{};
    // Each pass waits up to 3000 ms for the next event; packets arriving meanwhile are freed
    // unhandled, and a wait with no event ends the loop.
    while (!disconnected && enet_host_service(enetHost_, &event, kDisconnectWaitMilliseconds) > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
    }
    // Drops the peer locally without telling the server.
    if (!disconnected) enet_peer_reset(serverPeer_);
  }
  destroyHost();
  // Cleared so nothing is reported after shutdown, and `enetInitialized_` is cleared so the
  // destructor does not deinitialise ENet again.
  failurePending_ = false;
  if (enetInitialized_) enet_deinitialize();
  enetInitialized_ = false;
}
