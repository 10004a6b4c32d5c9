// The script class "ServerTerrain", derived from "Terrain": the server scripts change and annotate
// the terrain through it. Vertex ids and face ids are hexadecimal text, fill and modification
// types unsigned 32-bit numbers; vertices and faces are the base classes' objects and must not be
// nil.
#include <string>

#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "server/ServerTerrain.h"

using vxbind::LuaArgError;

namespace {

LuaRef privateStateForVertex(ServerTerrain* terrain, TerrainFaceVert& vert) {
  return terrain->getPrivateLuaStateForVertex(&vert);
}
LuaRef sharedStateForVertex(ServerTerrain* terrain, TerrainFaceVert& vert) {
  return terrain->getSharedLuaStateForVertex(&vert);
}
void savePrivateStateForVertex(ServerTerrain* terrain, TerrainFaceVert& vert, LuaRef value) {
  terrain->savePrivateLuaStateForVertex(&vert, value);
}
void saveSharedStateForVertex(ServerTerrain* terrain, TerrainFaceVert& vert, LuaRef value) {
  terrain->saveSharedLuaStateForVertex(&vert, value);
}
LuaRef privateStateForFace(ServerTerrain* terrain, TerrainFace& face) {
  return terrain->getPrivateLuaStateForFace(&face);
}
LuaRef sharedStateForFace(ServerTerrain* terrain, TerrainFace& face) {
  return terrain->getSharedLuaStateForFace(&face);
}
void savePrivateStateForFace(ServerTerrain* terrain, TerrainFace& face, LuaRef value) {
  terrain->savePrivateLuaStateForFace(&face, value);
}
void saveSharedStateForFace(ServerTerrain* terrain, TerrainFace& face, LuaRef value) {
  terrain->saveSharedLuaStateForFace(&face, value);
}

// (face id, subdivision level): the level's low 8 bits are used; a face id that names no face of
// this terrain is an argument error, so nothing is read past the base faces.
int addTemporaryAnchorForFaceIDFromScript(lua_State* L) {
  ServerTerrain* terrain =
      static_cast<ServerTerrain*>(vxbind::getSelf(L, vxbind::classInfo<ServerTerrain>()));
  const FaceID faceID = luaToUniqueID(L, 2);
  if (!terrain->isFaceIDOfThisTerrain(faceID)) {
    throw LuaArgError(2, "not a face of this terrain: " + uniqueIDToString(faceID));
  }
  const auto level = vxbind::Stack<int64_t>::get(L, 3);
  terrain->addTemporaryAnchorForFaceID(faceID, static_cast<uint8_t>(level & 0xff));
  return 0;
}

}  // namespace

void ServerTerrain::registerLuaClass() {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .deriveClass<ServerTerrain, Terrain>("ServerTerrain")
      .addFunction("digVertex", &ServerTerrain::digVertex)
      .addFunction("fillVertex", &ServerTerrain::fillVertex)
      .addFunction("changeVertexSurfaceFill", &ServerTerrain::changeVertexSurfaceFill)
      .addFunction("addModificationForVertex", &ServerTerrain::addModificationForVertex)
      .addFunction("removeModificationForVertex", &ServerTerrain::removeModificationForVertex)
      .addFunction("hasModificationForVertex", &ServerTerrain::hasModificationForVertex)
      .addFunction("getPrivateLuaStateForVertex", &privateStateForVertex)
      .addFunction("savePrivateLuaStateForVertex", &savePrivateStateForVertex)
      .addFunction("getSharedLuaStateForVertex", &sharedStateForVertex)
      .addFunction("saveSharedLuaStateForVertex", &saveSharedStateForVertex)
      .addFunction("getPrivateLuaStateForFace", &privateStateForFace)
      .addFunction("savePrivateLuaStateForFace", &savePrivateStateForFace)
      .addFunction("getSharedLuaStateForFace", &sharedStateForFace)
      .addFunction("saveSharedLuaStateForFace", &saveSharedStateForFace)
      .addFunction("addTemporaryAnchorForFaceID", &addTemporaryAnchorForFaceIDFromScript)
      .endClass();
}
