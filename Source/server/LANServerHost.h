#pragma once
// The network host through which remote players would join an open world. Hosting remote players
// is not supported: construction only reports it and opens no socket, so the host never has a
// peer. The structure stays so that shutting it down is the same walk a working host would make.
//
// Created, shut down and destroyed by the Server on the internal-server thread; the Server shuts
// it down before deleting it and before its file server stops.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "server/ServerClient.h"

struct _ENetHost;
struct _ENetPeer;
class Server;

class LANServerHost {
 public:
  // Logs "ERROR:Multiplayer is not supported."; `setting` is not used.
  LANServerHost(Server* server, const std::string& setting);
  ~LANServerHost();
  LANServerHost(const LANServerHost&) = delete;
  LANServerHost& operator=(const LANServerHost&) = delete;

  // Disconnects every peer (waiting up to 3 s per service while any is left), tells the Server of
  // each client that left and deletes it, then clears both maps and destroys the host. Without a
  // host and peers it only clears the maps and never waits.
  void shutdown();

  size_t peerCount() const { return clientOfPeer.size(); }
  bool hasHost() const { return host != nullptr; }

 private:
  _ENetHost* host = nullptr;
  std::map<_ENetPeer*, std::unique_ptr<ServerClient>> clientOfPeer;
  std::map<uint64_t, _ENetPeer*> peerOfClient;
  Server* server;
};
