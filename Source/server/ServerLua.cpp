// The script class "Server": the scripts never create one; "server/server" receives the running
// Server through "setBridge". Identifiers cross as lower-case hexadecimal text, vectors as the
// scripts' vec3 values.
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "server/Server.h"

void Server::registerLuaClass() {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<Server>("Server")
      .addFunction("registerNetFunction", &Server::registerNetFunction)
      .addFunction("callClientFunction", &Server::callClientFunction)
      .addFunction("callClientFunctionForAllClients", &Server::callClientFunctionForAllClients)
      .addFunction("getSpawnPos", &Server::getSpawnPos)
      .addFunction("updateClientData", &Server::updateClientData)
      .endClass();
}
