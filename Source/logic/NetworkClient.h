#pragma once
// The client end of a connection to a remote world's server.
//
// One ENet client host with exactly one peer, the server. The logic object constructs it on the
// main thread before the logic thread starts; from then on only the logic thread calls it
// (serviceEvents once per logic frame, send for every client message, disconnect at shutdown), so
// it holds no lock. The only thing that crosses threads is the disconnect report, pushed onto the
// owner's output queue.
//
// Every message in both directions is one reliable packet on channel 0: the type byte, then the
// body. On connecting the client sends its join request first; a join rejection is logged with its
// reason; every other server message goes to the owner, whose body points into the packet and is
// valid only during that call.
//
// States: connecting (from the constructor until ENet reports the connection or its failure),
// connected, gone (after a disconnect event, or when the server could not even be addressed: no
// host, no peer, serviceEvents does nothing and send only logs), shut down (after disconnect).

#include <cstddef>
#include <cstdint>
#include <string>

#include <enet/enet.h>

#include "foundation/ThreadSafeQueue.h"
#include "logic/LogicMessages.h"
#include "server/ServerProtocol.h"

// What the connection needs of the logic object that owns it.
class NetworkClientOwner {
 public:
  virtual ~NetworkClientOwner() = default;
  // One server message on the logic thread. The body is borrowed for the duration of the call:
  // whatever the owner keeps, it copies.
  virtual void handleServerData(const ServerData& message) = 0;
  // The queue to the main thread, where the lost connection is reported.
  virtual ThreadSafeQueue<LogicThreadMessage>& logicOutputQueue() = 0;
};

class NetworkClient {
 public:
  // Starts connecting to `host` (a host name or dotted IPv4 address) at the decimal port in
  // `portText`, without waiting. When the host cannot be resolved or ENet refuses the host or the
  // connection, an "ERROR:" line is logged and the first serviceEvents reports the connection as
  // lost.
  NetworkClient(NetworkClientOwner& owner, std::string host, const std::string& portText,
                std::string playerID);
  // Frees whatever disconnect has not (without waiting for the server).
  ~NetworkClient();
  NetworkClient(const NetworkClient&) = delete;
  NetworkClient& operator=(const NetworkClient&) = delete;

  // Handles every event that is ready, without waiting. A lost connection posts one
  // LOGIC_OUTPUT_DISCONNECTED and leaves the client gone.
  void serviceEvents();

  // Queues one message for the server; it leaves during the next serviceEvents. Without a
  // connection it logs and drops the message; before the connection is up ENet refuses it and
  // it is dropped as well.
  void send(uint8_t type, const void* body, size_t size);

  // Ends the connection at shutdown: asks the server to disconnect and waits up to 3000 ms for it,
  // else resets the peer; then frees the host. Posts nothing.
  void disconnect();

  // The server's host text as the player gave it (the file downloader connects to it too).
  const std::string& host() const { return host_; }

 private:
  void reportConnectionFailure();
  void handlePacket(const ENetPacket& packet);
  void sendJoinRequest();
  void destroyHost();

  NetworkClientOwner& owner_;
  std::string host_;
  std::string playerID_;
  ENetHost* enetHost_ = nullptr;
  ENetPeer* serverPeer_ = nullptr;
  bool enetInitialized_ = false;
  // The server could not be addressed: the next serviceEvents reports the connection as lost.
  bool failurePending_ = false;
};
