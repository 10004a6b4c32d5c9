#pragma once
// Building blocks of the Lua class "TerrainFaceVert". The terrain and the globe preview each
// register the class in their Lua state from these, choosing the members and which of them
// scripts may write:
//
//   auto c = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(L));
//   registerTerrainFaceVertUniqueID(c, false);
//   registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(c, "pos", false);
//   registerTerrainFaceVertAltitude(c, false);
//   registerTerrainFaceVertIntProperty<&TerrainFaceVert::baseType>(c, "baseType", false);
//   registerTerrainFaceVertGetExtraData(c).endClass();
//
// Lua forms:
//   uniqueID         lower-case hexadecimal text; written as an identifier string
//   vector members   a fresh vec3 on every read; written from a vec3 (anything else is an error)
//   altitude         number
//   int members      integer 0 to 4294967295; written as an integer, stored in 32 bits
//   material         the vertex's packed material colour (materialInfoA) as a "u8vec4" value
//                    (bytes R, G, B, A); written from a "u8vec4", nil is an error
//   getExtraData(i)  extra value i (0 to 3); another index is an error
// Writing a member registered read-only raises the binding layer's "no writable variable" error.
//
// Include only where the class is registered (it pulls in the binding layer's templates).

#include <cstdint>
#include <stdexcept>

#include "scripting/bind/Bind.h"
#include "scripting/LuaVectors.h"
#include "terrain/TerrainFace.h"

// Four unsigned bytes, the scripts' "u8vec4": x, y, z, w (a packed colour's R, G, B, A).
// u8vec4(x, y, z, w) makes one; components outside 0-255 are refused.
struct ByteVec4 {
  uint8_t x = 0, y = 0, z = 0, w = 0;

  ByteVec4() = default;
  ByteVec4(double x, double y, double z, double w);

  static ByteVec4 fromPacked(uint32_t packed);
  uint32_t packed() const;
};

using TerrainFaceVertClass = vxbind::Class<TerrainFaceVert>;

// Opens "TerrainFaceVert" in the namespace: reopened when the state already holds the class.
TerrainFaceVertClass registerTerrainFaceVertClass(vxbind::Namespace ns);

TerrainFaceVertClass& registerTerrainFaceVertUniqueID(TerrainFaceVertClass& c, bool writable);
TerrainFaceVertClass& registerTerrainFaceVertAltitude(TerrainFaceVertClass& c, bool writable);
TerrainFaceVertClass& registerTerrainFaceVertMaterial(TerrainFaceVertClass& c);
TerrainFaceVertClass& registerTerrainFaceVertGetExtraData(TerrainFaceVertClass& c);
// getSharedState(): the value the vertex's shared-state reference holds (read on the reference's
// own thread, which the reference checks), or nil when the vertex has none.
TerrainFaceVertClass& registerTerrainFaceVertGetSharedState(TerrainFaceVertClass& c);

namespace terrain_lua {

template <glm::dvec3 TerrainFaceVert::*Member>
glm::dvec3 getVertVector(const TerrainFaceVert* vert) {
  return vert->*Member;
}
template <glm::dvec3 TerrainFaceVert::*Member>
void setVertVector(TerrainFaceVert* vert, const glm::dvec3& value) {
  vert->*Member = value;
}

template <int32_t TerrainFaceVert::*Member>
uint32_t getVertUnsigned(const TerrainFaceVert* vert) {
  return static_cast<uint32_t>(vert->*Member);
}
template <int32_t TerrainFaceVert::*Member>
void setVertUnsigned(TerrainFaceVert* vert, int64_t value) {
  vert->*Member = static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace terrain_lua

// A vec3 member (pos, basePos, normalizedVert...) under the given Lua name.
template <glm::dvec3 TerrainFaceVert::*Member>
TerrainFaceVertClass& registerTerrainFaceVertVectorProperty(TerrainFaceVertClass& c,
                                                             const char* luaName, bool writable) {
  if (writable) {
    c.addProperty(luaName, &terrain_lua::getVertVector<Member>,
                  &terrain_lua::setVertVector<Member>);
  } else {
    c.addProperty(luaName, &terrain_lua::getVertVector<Member>);
  }
  return c;
}

// An unsigned 32-bit member (baseType, fillObjectType) under the given Lua name.
template <int32_t TerrainFaceVert::*Member>
TerrainFaceVertClass& registerTerrainFaceVertIntProperty(TerrainFaceVertClass& c,
                                                          const char* luaName, bool writable) {
  if (writable) {
    c.addProperty(luaName, &terrain_lua::getVertUnsigned<Member>,
                  &terrain_lua::setVertUnsigned<Member>);
  } else {
    c.addProperty(luaName, &terrain_lua::getVertUnsigned<Member>);
  }
  return c;
}
