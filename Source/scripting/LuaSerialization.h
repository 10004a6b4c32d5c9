#pragma once
// Lua values as bytes: what crosses threads, goes to the server, into databases and into files.
//
// A serialised value is an 8-byte little-endian signed length N followed by the N bytes of the
// scripts' byte form ("common/vxs") written into the environment's 2 MiB buffer: by the engine's
// own writer for plain data (scripting/LuaSerializationWriter.h), else by the scripts'
// serializer. Reading always goes through the scripts' unserializer. Every function runs on the
// thread that owns the Lua state of the value (the serializer references assert it); a state that
// no environment registered throws std::out_of_range, and a Lua error in the scripts' serializer
// passes through as LuaException.
//
//   std::string bytes = serializeLuaValue(value);          // "" after a failure (logged)
//   LuaRef copy(L);
//   if (deserializeLuaValue(copy, bytes)) { ... }            // false after a failure (logged)
//
//   // From a binding written against the stack:
//   std::string bytes = serializeLuaValueAt(L, 2);
//   if (pushDeserializedLuaValue(L, bytes)) { /* value on top */ }

#include <cstdint>
#include <string>

#include <cereal/archives/binary.hpp>

#include "scripting/VXLuaRef.h"

class VXLuaEnvironment;

// Largest body a serialised value can have: the size of the environment's buffer.
inline constexpr int64_t kMaxSerializedLuaValueBody = 2097152;

// Writes the length and body of the value. A write the stream does not take throws cereal's
// runtime error; a serializer result outside 0..2 MiB throws std::runtime_error.
void saveLuaValue(cereal::BinaryOutputArchive& archive, const LuaRef& value);
// Reads one value and makes `target` refer to it. Too few bytes, or a stated length that is
// negative or larger than the buffer, throw a runtime error whose text begins "Failed to read "
// (nothing is copied for a refused length). The scripts' unserializer reads within the stated
// length only, so a body that does not hold one whole value (a length of 0, or shorter than the
// value it starts) throws a runtime error too; `target` is then unchanged.
void loadLuaValue(cereal::BinaryInputArchive& archive, LuaRef& target);

// The serialised form; "" after a failed write ("Failed to serialize object - %s").
std::string serializeLuaValue(const LuaRef& value);
// The same written into `out`, replacing what it held and keeping its capacity (for a buffer
// reused by every value of a kind); false, with `out` empty, after a failed write.
bool serializeLuaValueInto(const LuaRef& value, std::string& out);
// The same for a value the engine holds (read in place, without a reference of its own).
bool serializeLuaValueInto(const VXLuaRef& value, std::string& out);
// Fills `target` from a serialised form; false, with `target` unchanged, when the bytes are too
// few, state an impossible length or a body that does not hold a whole value ("Failed to
// unserialize object - %s"). Trailing bytes are ignored.
bool deserializeLuaValue(LuaRef& target, std::string bytes);

// The same for the value at a stack index, and pushing the read value (nothing pushed on false).
std::string serializeLuaValueAt(lua_State* L, int index);
bool pushDeserializedLuaValue(lua_State* L, const std::string& bytes);

// The identifier's 8 bytes, little-endian, with no length.
std::string serializeUniqueID(uint64_t id);

// Writes one serialised value to "<path>.tmp" and moves it onto `path`. False when the temporary
// file cannot be created ("Failed to save cereal archive at path %s - File not found"), a write
// fails ("Failed to save cereal archive at path %s - %s"; the partial temporary file is removed)
// or the temporary file cannot replace the path ("ERROR:Failed to save cereal archive at path %s
// - could not replace the file: %s"; it is removed).
bool serializeToFile(const LuaRef& value, const std::string& path);
// Reads a file written by serializeToFile (a left-over "<path>.tmp" is moved onto the path
// first). False without a message when there is no file; false with "Failed to load cereal
// archive at path %s - %s" when it is too short, states an impossible length or holds a body that
// is not one whole value.
bool unserializeFromFile(LuaRef& target, const std::string& path);

// Adds "serializeToFile"(value, path) and "unserializeFromFile"(path) to the environment's
// `fileUtils` table (created when missing).
void registerLuaSerializationFunctions(VXLuaEnvironment& environment);
