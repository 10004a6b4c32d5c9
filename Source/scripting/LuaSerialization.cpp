#include "scripting/LuaSerialization.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "scripting/LuaSerializationWriter.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

// cereal's binary archives write integers in the machine's order; the stored form is
// little-endian.
static_assert(std::endian::native == std::endian::little,
              "serialised Lua values are little-endian; this machine is not");

namespace {

VXLuaEnvironment* environmentOf(lua_State* L) {
  return VXLuaEnvironment::environmentOfRunningState(L);
}

// Writes the body of the value on top of the environment's stack at the start of the buffer and
// returns its length; the value stays on the stack. Plain data is written by the engine's own
// writer; the scripts' serializer writes (or refuses) the rest.
int64_t runSerializer(VXLuaEnvironment* environment) {
  lua_State* L = environment->state();
  const int top = lua_gettop(L);
  const int64_t written = writeLuaValueBytes(*environment, top, environment->serializerBuffer(),
                                             static_cast<size_t>(kMaxSerializedLuaValueBody));
  if (written != kLuaValueLeftToScripts) return written;
  environment->serializeFunction()->push(L);
  lua_pushvalue(L, top);
  pcallWithTraceback(L, 1);
  if (lua_type(L, -1) != LUA_TNUMBER) {
    const char* type = luaL_typename(L, -1);
    lua_settop(L, top);
    throw std::runtime_error(std::string("the serializer returned ") + type +
                             " instead of a byte count");
  }
  lua_Number count = lua_tonumber(L, -1);
  lua_settop(L, top);
  // A count outside the buffer would read past its end.
  if (!(count >= 0 && count <= static_cast<lua_Number>(kMaxSerializedLuaValueBody))) {
    throw std::runtime_error(fmt::format("the serializer reported {} bytes, outside 0 to {}", count,
                                         kMaxSerializedLuaValueBody));
  }
  return static_cast<int64_t>(count);
}

// runSerializer for a referenced value (LuaRef or VXLuaRef), pushed for the call only.
template <class Ref>
int64_t runSerializerOn(VXLuaEnvironment* environment, const Ref& value) {
  lua_State* L = environment->state();
  const int top = lua_gettop(L);
  value.push(L);
  int64_t length = 0;
  try {
    length = runSerializer(environment);
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  lua_settop(L, top);
  return length;
}

// The serialised form written straight from the serializer's buffer: the bytes saveLuaValue gives
// an archive (the length, little-endian, then the body), without a stream between.
template <class Ref>
bool serializedFormInto(const Ref& value, std::string& out) {
  out.clear();
  try {
    VXLuaEnvironment* environment = environmentOf(value.state());
    const int64_t length = runSerializerOn(environment, value);
    out.append(reinterpret_cast<const char*>(&length), sizeof(length));
    out.append(reinterpret_cast<const char*>(environment->serializerBuffer()), static_cast<size_t>(length));
    return true;
  } catch (const std::runtime_error& error) {
    VXLog("Failed to serialize object - %s", error.what());
    out.clear();
    return false;
  }
}

}  // namespace

void saveLuaValue(cereal::BinaryOutputArchive& archive, const LuaRef& value) {
  VXLuaEnvironment* environment = environmentOf(value.state());
  int64_t length = runSerializerOn(environment, value);
  archive(length);
  if (length > 0) {
    archive(cereal::binary_data(environment->serializerBuffer(), static_cast<size_t>(length)));
  }
}

void loadLuaValue(cereal::BinaryInputArchive& archive, LuaRef& target) {
  VXLuaEnvironment* environment = environmentOf(target.state());
  int64_t length = 0;
  archive(length);
  if (length < 0 || length > kMaxSerializedLuaValueBody) {
    throw cereal::Exception(fmt::format(
        "Failed to read {} bytes: a serialised Lua value holds 0 to {} bytes", length,
        kMaxSerializedLuaValueBody));
  }
  unsigned char* buffer = environment->serializerBuffer();
  if (length > 0) archive(cereal::binary_data(buffer, static_cast<size_t>(length)));

  // The unserializer reads within the body only: past it lie the bytes of whatever value the
  // buffer held before, which must never come back as this one. A body that does not hold a whole
  // value is malformed input from outside, reported like a short read.
  lua_State* L = environment->state();
  const int top = lua_gettop(L);
  environment->unserializeFunction()->push(L);
  lua_pushlightuserdata(L, buffer);
  lua_pushnumber(L, static_cast<lua_Number>(length));
  if (lua_pcall(L, 2, 1, 0) != 0) {
    std::string message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)";
    lua_settop(L, top);
    throw std::runtime_error(
        fmt::format("a body of {} bytes does not hold one value: {}", length, message));
  }
  target = LuaRef::popFromStack(L);
}

bool serializeLuaValueInto(const LuaRef& value, std::string& out) { return serializedFormInto(value, out); }
bool serializeLuaValueInto(const VXLuaRef& value, std::string& out) { return serializedFormInto(value, out); }

std::string serializeLuaValue(const LuaRef& value) {
  std::string bytes;
  serializeLuaValueInto(value, bytes);
  return bytes;
}

bool deserializeLuaValue(LuaRef& target, std::string bytes) {
  std::istringstream stream(std::move(bytes), std::ios::binary);
  try {
    cereal::BinaryInputArchive archive(stream);
    loadLuaValue(archive, target);
  } catch (const std::runtime_error& error) {
    VXLog("Failed to unserialize object - %s", error.what());
    return false;
  }
  return true;
}

std::string serializeLuaValueAt(lua_State* L, int index) {
  return serializeLuaValue(LuaRef::fromStack(L, index));
}

bool pushDeserializedLuaValue(lua_State* L, const std::string& bytes) {
  LuaRef value(vxbind::mainThreadOf(L));
  if (!deserializeLuaValue(value, bytes)) return false;
  value.push(L);
  return true;
}

std::string serializeUniqueID(uint64_t id) {
  std::ostringstream stream(std::ios::binary);
  try {
    cereal::BinaryOutputArchive archive(stream);
    archive(id);
  } catch (const std::runtime_error& error) {
    VXLog("Failed to serialize object - %s", error.what());
    return std::string();
  }
  return std::move(stream).str();
}

bool serializeToFile(const LuaRef& value, const std::string& path) {
  std::ostringstream stream(std::ios::binary);
  try {
    cereal::BinaryOutputArchive archive(stream);
    saveLuaValue(archive, value);
  } catch (const std::runtime_error& error) {
    VXLog("Failed to save cereal archive at path %s - %s", path, error.what());
    return false;
  }
  int errorNumber = 0;
  switch (replaceFileContents(path, std::move(stream).str(), &errorNumber)) {
    case ReplaceResult::Replaced:
      return true;
    case ReplaceResult::OpenFailed:
      VXLog("Failed to save cereal archive at path %s - File not found", path);
      return false;
    case ReplaceResult::WriteFailed:
      VXLog("Failed to save cereal archive at path %s - Failed to write the file: %s", path,
            std::strerror(errorNumber));
      // An incomplete file must not be taken up later as a left-over of an interrupted save.
      VXLog("ERROR: removed the incomplete file %s", path + ".tmp");
      return false;
    case ReplaceResult::RenameFailed:
      VXLog("ERROR:Failed to save cereal archive at path %s - could not replace the file: %s",
            path, std::strerror(errorNumber));
      return false;
  }
  return false;
}

bool unserializeFromFile(LuaRef& target, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    const std::string temporary = path + ".tmp";
    if (fileExistsAtPath(temporary)) {
      moveFileAtPathToPath(temporary, path);
      file.open(path, std::ios::binary);
    }
    if (!file.is_open()) return false;
  }
  try {
    cereal::BinaryInputArchive archive(file);
    loadLuaValue(archive, target);
  } catch (const std::runtime_error& error) {
    VXLog("Failed to load cereal archive at path %s - %s", path, error.what());
    return false;
  }
  return true;
}

namespace {

// fileUtils.serializeToFile(value, path) -> boolean
int luaSerializeToFile(lua_State* L) {
  LuaRef value = LuaRef::fromStack(L, 1);
  std::string path = vxbind::getArg<std::string>(L, 2);
  lua_pushboolean(L, serializeToFile(value, path) ? 1 : 0);
  return 1;
}

// fileUtils.unserializeFromFile(path) -> the stored value, or nil
int luaUnserializeFromFile(lua_State* L) {
  std::string path = vxbind::getArg<std::string>(L, 1);
  LuaRef value(vxbind::mainThreadOf(L));
  if (unserializeFromFile(value, path)) value.push(L);
  else lua_pushnil(L);
  return 1;
}

}  // namespace

void registerLuaSerializationFunctions(VXLuaEnvironment& environment) {
  vxbind::getGlobalNamespace(environment.state())
      .beginNamespace("fileUtils")
      .addCFunction("serializeToFile", &vxbind::protectedEntry<&luaSerializeToFile>)
      .addCFunction("unserializeFromFile", &vxbind::protectedEntry<&luaUnserializeFromFile>)
      .endNamespace();
}
