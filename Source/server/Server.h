#pragma once
// The server of one running world.
//
// The internal-server thread constructs it (which makes the world through the factory, nothing
// opened), sets `worldID` (and `worldBeingCreated` for a new world), calls init (the "serverdb"
// database, the script class "Server" and the bridge of the module "server/server"), has the world
// created or loaded, sets `worldReady`, and
// from then on lets clients join and leave, hands it the clients' messages and destroys it when
// the thread stops. Scripts register net functions that clients call by name and call named
// functions on clients. The Server also opens the world to the local network: an HTTP file
// server offering the world's mods and public files, and the (unsupported) network host.
//
// Everything here runs on the internal-server thread; the only hand-over to another thread is
// inside a client's sendData. The world, the server object manager and the server terrain reach
// `clients` and the clients' sendData from the same thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripting/VXLuaRef.h"
#include "server/ServerClient.h"
#include "server/ServerProtocol.h"
#include "server/ServerWorldInterface.h"

class Database;
class DatabaseEnvironment;
class LANHTTPServer;
class LANServerHost;
class VXLuaEnvironment;
class VXLuaModule;

class Server {
 public:
  Server(VXLuaEnvironment* luaEnvironment, std::string hostPlayerID,
         std::vector<std::string> workshopFolders, std::vector<std::string> modSearchPaths,
         bool allowLANConnections, const ServerWorldFactory& worldFactory);
  // Deletes the world, the network host (after its shutdown) and the file server, closes
  // "serverdb" and releases the net functions. Connected clients are neither told nor deleted.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // After `worldID` is set: opens "serverdb" with its table "serverInternal", registers the
  // engine constants, the noise class and the class "Server", hands this object to "setBridge"
  // of "server/server" and sets `publicFolderPath`.
  void init();
  // The world folder, or `subPath` inside it: while `worldBeingCreated`, the folder the new world
  // is made in (getPlayerNewWorldPath), else the world's own (getPlayerWorldPath).
  std::string worldFolderPath(const std::string& subPath = "") const;
  // While `worldBeingCreated`: renames the new-world folder to the world's own folder in one step
  // (the open databases and log files go with it), after which every path names that place. The
  // world's createWorld calls it once the new world's first save is committed. True when there
  // was nothing to move; false, logged, when the rename failed.
  bool moveNewWorldIntoPlace();

  // A client joins: it is entered in `clients`, the scripts load its state and give its client
  // data, it receives message 1, the terrain gets its record and the scripts hear
  // "clientConnected". A client id that is already connected is refused ("ERROR:", nothing
  // changes).
  void clientConnected(ServerClient* client);
  // A client leaves: its terrain record goes, the scripts hear "clientDisconnected" and it leaves
  // `clients`. The client object stays its creator's. An id that is not connected is refused
  // ("ERROR:", nothing changes).
  void clientDisconnected(uint64_t clientID);
  // One message from a connected client: 18 runs a net function (answered with 14 when the caller
  // waits for it, also when the function fails), 19 is answered with 12; any other type, and a
  // body that does not decode, is dropped.
  void handleClientData(ServerClient* sender, const ServerData& message);
  // Runs the named net function for the sender. A script error is logged and thrown on.
  FunctionCallResponse callNetFunction(ServerClient* sender, const FunctionCallRequest& request);
  // Message 3 with the world's time and speed to every client.
  void sendWorldTimeToAllClients();

  // Opening the world to the local network and closing it again (internal-server thread).
  void startLANServer();
  void stopLANServer();
  // Zips each enabled mod's folder of the world's "mods" into the public "mods" folder, unless
  // its archive exists. A name or version that is not one path component is refused
  // ("ERROR:", the mod is skipped).
  void publishModsForLAN();

  // Scripts' functions of the class "Server".
  void registerNetFunction(const std::string& name, LuaRef function);
  void callClientFunction(const std::string& functionName, uint64_t clientID, LuaRef argument,
                          LuaRef callback);
  void callClientFunctionForAllClients(const std::string& functionName, LuaRef argument,
                                       LuaRef callback);
  glm::dvec3 getSpawnPos() const;
  void updateClientData(uint64_t clientID, glm::dvec3 position, glm::dvec3 direction,
                        int32_t detailMode);

  ServerWorldInterface* getWorld() const { return world.get(); }
  VXLuaModule* getServerModule() const { return serverModule; }
  LANHTTPServer* getFileServer() const { return fileServer.get(); }
  LANServerHost* getLANHost() const { return lanHost.get(); }
  // The file server's port while it runs, else empty.
  std::string runningFileServerPort() const;

  std::unique_ptr<DatabaseEnvironment> serverDatabaseEnvironment;
  std::unique_ptr<Database> serverInternalDatabase;
  VXLuaEnvironment* luaEnvironment;
  VXLuaModule* serverModule = nullptr;  // "server/server", cached by the environment
  std::map<uint64_t, ServerClient*> clients;
  std::string hostPlayerID;
  std::string worldID;           // set before init
  // Set before init when the world is to be created: the world's folder, "serverdb" included,
  // is made under a temporary name and only moved into place once the new world is complete.
  bool worldBeingCreated = false;
  std::string publicFolderPath;  // the world's "http/public/", set by init
  std::vector<std::string> workshopFolders;
  std::vector<std::string> modSearchPaths;
  std::string fileServerPort;  // empty: the file server's default port
  bool worldReady = false;
  bool allowLANConnections = false;

 private:
  void registerLuaClass();

  std::unique_ptr<LANHTTPServer> fileServer;
  std::unique_ptr<LANServerHost> lanHost;
  std::unique_ptr<ServerWorldInterface> world;
  // Shared so that a function replaced while it runs outlives its call.
  std::map<std::string, std::shared_ptr<VXLuaRef>> netFunctions;
};
