/*
 * Holds the remote-player side of an open world. The constructor only logs that multiplayer is
 * unsupported, so host stays null and both maps stay empty. shutdown still walks the full
 * sequence: graceful disconnects, a wait for their events, then forced resets and destruction of
 * the host.
 */
#include "server/LANServerHost.h"

#include <enet/enet.h>

#include "foundation/Log.h"
#include "server/Server.h"

LANServerHost::LANServerHost(Server* server_, const std::string& /*setting*/) : server(server_) {
  VXLog("ERROR:Multiplayer is not supported.");
}

LANServerHost::~LANServerHost() = default;

void LANServerHost::shutdown() {
  for (const auto& [peer, client] : clientOfPeer) enet_peer_disconnect_later(peer, 0);
  while (host && !clientOfPeer.empty()) {
    ENetEvent event;
    // Each wait lasts up to 3000 ms; a timeout or an error ends the loop, and the peers still left
    // are reset below.
    if (enet_host_service(host, &event, 3000) <= 0) break;
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      auto found = clientOfPeer.find(event.peer);
      if (found != clientOfPeer.end()) {
        // The id is read before the erase, because erasing destroys the client.
        const uint64_t clientID = found->second->clientID;
        server->clientDisconnected(clientID);
        peerOfClient.erase(clientID);
        clientOfPeer.erase(found);
      }
    } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      enet_packet_destroy(event.packet);
    }
  }
  for (const auto& [peer, client] : clientOfPeer) {
    enet_peer_reset(peer);
    server->clientDisconnected(client->clientID);
  }
  clientOfPeer.clear();
  peerOfClient.clear();
  if (host) {
    enet_host_destroy(host);
    host = nullptr;
  }
  // The network library was never initialised by this host, so it is not released here.
}
