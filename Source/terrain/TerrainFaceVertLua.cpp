/*
 * Adapts TerrainFaceVert fields to Lua. Helper accessors convert between the integers the vertex
 * stores and the forms scripts use: a four-byte u8vec4 for the packed material word, and a
 * range-checked index for extra data. The register functions attach those accessors to a class
 * builder that the caller chains.
 */
#include "terrain/TerrainFaceVertLua.h"

#include <cmath>
#include <cstring>
#include <string>
#include "scripting/VXLuaRef.h"

namespace {

// NaN fails both comparisons, so the negated test refuses it along with out-of-range values. For
// example, 12.0 passes, while 12.5 and 256.0 are refused; once a value passes, the cast is exact.
uint8_t componentByte(double value) {
  if (!(value >= 0.0 && value <= 255.0) || std::trunc(value) != value) {
    throw std::out_of_range("u8vec4 component must be an integer from 0 to 255, got " +
                            std::to_string(value));
  }
  return static_cast<uint8_t>(value);
}

// One getter and setter pair is instantiated per member pointer, to serve each of x, y, z and w.
// Values cross to Lua as doubles, and every write goes through componentByte.
template <uint8_t ByteVec4::*Member>
double getComponent(const ByteVec4* v) {
  return v->*Member;
}
template <uint8_t ByteVec4::*Member>
void setComponent(ByteVec4* v, double value) {
  v->*Member = componentByte(value);
}

// The int32 field is reinterpreted bit for bit as the unsigned word, so a negative stored value
// still yields bytes from 0 to 255.
ByteVec4 getMaterial(const TerrainFaceVert* vert) {
  return ByteVec4::fromPacked(static_cast<uint32_t>(vert->materialInfoA));
}

void setMaterial(TerrainFaceVert* vert, const ByteVec4& value) {
  vert->materialInfoA = static_cast<int32_t>(value.packed());
}

double getExtraData(const TerrainFaceVert* vert, int index) {
  // The error names argument 2, the index, for a method called as vert:getExtraData(i).
  if (index < 0 || index > 3) {
    throw vxbind::LuaArgError(2, "extra data index must be 0 to 3, got " + std::to_string(index));
  }
  return vert->extraData[index];
}

LuaRef getSharedState(const TerrainFaceVert* vert) {
  if (!vert->sharedLuaState) return LuaRef(nullptr);
  return vert->sharedLuaState->get();
}

}  // namespace

ByteVec4::ByteVec4(double x, double y, double z, double w)
    : x(componentByte(x)), y(componentByte(y)), z(componentByte(z)), w(componentByte(w)) {}

// Bytes in memory order: x is the least significant byte of the little-endian word.
ByteVec4 ByteVec4::fromPacked(uint32_t packed) {
  ByteVec4 v;
  v.x = static_cast<uint8_t>(packed);
  v.y = static_cast<uint8_t>(packed >> 8);
  v.z = static_cast<uint8_t>(packed >> 16);
  v.w = static_cast<uint8_t>(packed >> 24);
  return v;
}

// This is the inverse of fromPacked: x = 1, y = 2, z = 3, w = 4 packs to 0x04030201.
uint32_t ByteVec4::packed() const {
  return static_cast<uint32_t>(x) | (static_cast<uint32_t>(y) << 8) |
         (static_cast<uint32_t>(z) << 16) | (static_cast<uint32_t>(w) << 24);
}

TerrainFaceVertClass registerTerrainFaceVertClass(vxbind::Namespace ns) {
  return ns.beginClass<TerrainFaceVert>("TerrainFaceVert");
}

TerrainFaceVertClass& registerTerrainFaceVertUniqueID(TerrainFaceVertClass& c, bool writable) {
  return c.addProperty("uniqueID", &TerrainFaceVert::uniqueID, writable);
}

TerrainFaceVertClass& registerTerrainFaceVertAltitude(TerrainFaceVertClass& c, bool writable) {
  return c.addProperty("altitude", &TerrainFaceVert::altitude, writable);
}

// endClass() yields the namespace the class was opened in, and its state leads to the global
// namespace. u8vec4 is defined there before the material property that returns and accepts it is
// added to c.
TerrainFaceVertClass& registerTerrainFaceVertMaterial(TerrainFaceVertClass& c) {
  // The value class of the four bytes, in the global namespace of the same state.
  vxbind::getGlobalNamespace(c.endClass().state())
      .beginClass<ByteVec4>("u8vec4")
      .addConstructor<double, double, double, double>()
      .addProperty("x", &getComponent<&ByteVec4::x>, &setComponent<&ByteVec4::x>)
      .addProperty("y", &getComponent<&ByteVec4::y>, &setComponent<&ByteVec4::y>)
      .addProperty("z", &getComponent<&ByteVec4::z>, &setComponent<&ByteVec4::z>)
      .addProperty("w", &getComponent<&ByteVec4::w>, &setComponent<&ByteVec4::w>)
      .endClass();
  return c.addProperty("material", &getMaterial, &setMaterial);
}

TerrainFaceVertClass& registerTerrainFaceVertGetExtraData(TerrainFaceVertClass& c) {
  return c.addFunction("getExtraData", &getExtraData);
}

TerrainFaceVertClass& registerTerrainFaceVertGetSharedState(TerrainFaceVertClass& c) {
  return c.addFunction("getSharedState", &getSharedState);
}
