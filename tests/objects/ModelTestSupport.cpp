/*
 * Helpers for the model tests. ModelWorld registers Lua model information under fresh indices and
 * builds Model objects from it, including from bytes written to a temporary file. The GLB
 * functions split a glTF binary file into its JSON and binary chunks and rebuild it. JsonEditor,
 * driven by editJson, changes the parsed JSON along paths of member names and array indices. The
 * usual flow is modelFileBytes, then editJson (split, parse, edit, serialise, join), then
 * ModelWorld::loadBytes.
 */
#include "objects/ModelJson.h"  // first: it configures rapidjson

#include "ModelTestSupport.h"

#include <cstring>
#include <fstream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaModule.h"

namespace objects_test {

// Members are built in declaration order. log_ comes first, so it captures messages logged while
// the environment is set up. environment_ comes before materials_, which is built from it.
ModelWorld::ModelWorld()
    : environment_(std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "ModelTest")),
      materials_(std::make_unique<MaterialTable>(*environment_)),
      folder_(pelmora_test::makeTempDir("pelmora-models")) {}

ModelWorld::~ModelWorld() = default;

int32_t ModelWorld::addModelInfo(const std::string& info) {
  // Indices start at 10000 and are never reused within a world, so each call adds a new entry to
  // modelInfos instead of replacing an earlier one. A Lua error fails the test, but the index is
  // still returned.
  const int32_t index = nextIndex_++;
  const std::string code =
      "vxrequire('common/model').modelInfos[" + std::to_string(index) + "] = " + info;
  EXPECT_TRUE(environment_->runString(code)) << code;
  return index;
}

Model ModelWorld::load(const std::string& info, const std::map<std::string, std::string>& overrides,
                       const MaterialTable* materials) {
  // A materials table given by the caller replaces the world's own for this one load only.
  return Model(addModelInfo(info), *environment_, materials ? *materials : *materials_, overrides);
}

Model ModelWorld::loadBytes(const std::string& bytes) {
  // Each call writes a new numbered file (written1.glb, written2.glb, ...), but the model
  // information always names written.glb. The override maps models/written.glb to the real path,
  // so the loader reads the file just written.
  const std::string name = "written" + std::to_string(++fileCounter_) + ".glb";
  const std::string path = folder_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The check comes after close(), so a failed flush is also reported.
  EXPECT_TRUE(out.good()) << path;
  return load("{ path = 'written.glb' }", {{"models/written.glb", path}});
}

std::unique_ptr<MaterialTable> ModelWorld::materialsWith(const std::string& extra) {
  // Builds the global testMaterials in array order: first the standard materials, then the entries
  // of extra.
  const std::string code = "local all = {} for _, m in ipairs(vxrequire('common/material'):materials()) do "
                           "all[#all + 1] = m end for _, m in ipairs(" + extra + ") do all[#all + 1] = m end "
                           "testMaterials = all";
  EXPECT_TRUE(environment_->runString(code)) << code;
  auto table = std::make_unique<MaterialTable>();
  lua_State* L = environment_->state();
  lua_getglobal(L, "testMaterials");
  // The table is filled inside a C function run by lua_pcall, so a Lua error raised while the
  // array is read is caught by the protected call.
  lua_pushcfunction(L, [](lua_State* state) {
    static_cast<MaterialTable*>(lua_touserdata(state, 2))->buildFromLuaArray(state, 1);
    return 0;
  });
  // The stack was [array, function]. The insert moves the function below the array, and pushing
  // the light userdata gives [function, array, table]. These are the two arguments the C function
  // reads at indices 1 and 2.
  lua_insert(L, -2);
  lua_pushlightuserdata(L, table.get());
  EXPECT_EQ(lua_pcall(L, 2, 0, 0), 0) << lua_tostring(L, -1);
  return table;
}

std::vector<std::string> ModelWorld::messagesContaining(const std::string& text) const {
  std::vector<std::string> found;
  for (const std::string& message : log_.messages()) {
    if (message.find(text) != std::string::npos) found.push_back(message);
  }
  return found;
}

std::string modelFileBytes(const std::string& relativePath) {
  std::string bytes;
  EXPECT_TRUE(pelmora_test::readWholeFile(getResourcePath("models/" + relativePath), bytes)) << relativePath;
  return bytes;
}

namespace {
// Reads four bytes in the host's byte order; offset + 4 must lie within bytes.
uint32_t peekU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}
}  // namespace

// A 12-byte file header comes first. The JSON chunk's length is at offset 12 and its data starts
// at 20. If more bytes follow, the binary chunk's length is at 20 + jsonLength and its data at 28
// + jsonLength. For jsonLength 100, the JSON is bytes 20..119, the binary length is read at 120
// and its data starts at 128.
GlbParts splitGlb(const std::string& bytes) {
  GlbParts parts;
  const uint32_t jsonLength = peekU32(bytes, 12);
  parts.json = bytes.substr(20, jsonLength);
  if (bytes.size() > 28 + jsonLength) parts.binary = bytes.substr(28 + jsonLength, peekU32(bytes, 20 + jsonLength));
  return parts;
}

std::string joinGlb(const GlbParts& parts) {
  std::string json = parts.json;
  while (json.size() % 4) json += ' ';
  std::string bytes(20, '\0');
  // The header words are the file magic, version 2 and the total length, followed by the JSON
  // chunk's length and type.
  pokeU32(bytes, 0, 0x46546C67);
  pokeU32(bytes, 4, 2);
  pokeU32(bytes, 12, static_cast<uint32_t>(json.size()));
  pokeU32(bytes, 16, 0x4E4F534A);
  bytes += json;
  // An empty binary part leaves the binary chunk out, matching what splitGlb returns for a file
  // without one.
  if (!parts.binary.empty()) {
    std::string header(8, '\0');
    pokeU32(header, 0, static_cast<uint32_t>(parts.binary.size()));
    pokeU32(header, 4, 0x004E4942);
    bytes += header + parts.binary;
  }
  // The total length is known only after both chunks are appended.
  pokeU32(bytes, 8, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

namespace {

// Walks the path one key at a time: by member name when the key has one, by array index otherwise.
model_json::Value& valueAt(model_json::Document& document, const std::vector<JsonEditor::Key>& path) {
  model_json::Value* value = &document;
  for (const JsonEditor::Key& key : path) {
    value = key.name ? &(*value)[key.name] : &(*value)[static_cast<model_json::SizeType>(key.index)];
  }
  return *value;
}

// The parent of the last step, and the value to assign there (member added when missing).
model_json::Value& settable(model_json::Document& document, const std::vector<JsonEditor::Key>& path) {
  // The path must be non-empty. A final index step is never appended, so that element must already
  // exist.
  std::vector<JsonEditor::Key> parentPath(path.begin(), path.end() - 1);
  model_json::Value& parent = valueAt(document, parentPath);
  const JsonEditor::Key& last = path.back();
  if (last.name && !parent.HasMember(last.name)) {
    parent.AddMember(model_json::Value(last.name, document.GetAllocator()), model_json::Value(), document.GetAllocator());
  }
  return last.name ? parent[last.name] : parent[static_cast<model_json::SizeType>(last.index)];
}

}  // namespace

void JsonEditor::setNumber(const std::vector<Key>& path, double value) {
  auto& document = *static_cast<model_json::Document*>(document_);
  model_json::Value& target = settable(document, path);
  // Whole numbers are stored as integers so they are written without a fraction: 3.0 becomes 3,
  // while 2.5 stays a double.
  if (value == static_cast<double>(static_cast<int64_t>(value))) target.SetInt64(static_cast<int64_t>(value));
  else target.SetDouble(value);
}

void JsonEditor::setString(const std::vector<Key>& path, const std::string& value) {
  auto& document = *static_cast<model_json::Document*>(document_);
  settable(document, path).SetString(value.c_str(), static_cast<model_json::SizeType>(value.size()),
                                     document.GetAllocator());
}

void JsonEditor::setIntArray(const std::vector<Key>& path, const std::vector<int>& values) {
  auto& document = *static_cast<model_json::Document*>(document_);
  model_json::Value array(model_json::kArrayType);
  for (int value : values) array.PushBack(value, document.GetAllocator());
  settable(document, path) = array;
}

void JsonEditor::setJson(const std::vector<Key>& path, const std::string& text) {
  auto& document = *static_cast<model_json::Document*>(document_);
  // parsed uses the document's allocator, and CopyFrom copies the value into the document, so the
  // value outlives parsed.
  model_json::Document parsed(&document.GetAllocator());
  parsed.Parse(text.data(), text.size());
  EXPECT_FALSE(parsed.HasParseError()) << text;
  model_json::Value value;
  value.CopyFrom(parsed, document.GetAllocator());
  settable(document, path) = value;
}

void JsonEditor::remove(const std::vector<Key>& path) {
  auto& document = *static_cast<model_json::Document*>(document_);
  std::vector<Key> parentPath(path.begin(), path.end() - 1);
  // Only a final step with a name can be removed; that member is erased from its parent object.
  valueAt(document, parentPath).RemoveMember(path.back().name);
}

int64_t jsonInteger(const std::string& bytes, const std::vector<JsonEditor::Key>& path) {
  const GlbParts parts = splitGlb(bytes);
  model_json::Document document;
  document.Parse(parts.json.data(), parts.json.size());
  try {
    // A path that does not lead to an integer is expected to surface as ModelFileError, which
    // becomes a test failure returning 0.
    return valueAt(document, path).GetInt64();
  } catch (const ModelFileError& error) {
    ADD_FAILURE() << "no integer at that path: " << error.what();
    return 0;
  }
}

size_t binaryChunkStart(const std::string& bytes) { return 28 + peekU32(bytes, 12); }

// Worked example: with a 100-byte JSON chunk, binary data starts at 128. With a buffer view
// byteOffset of 64 and an accessor byteOffset of 12, the accessor's data starts at 128 + 64 + 12 =
// 204. An accessor without byteOffset counts as 0.
size_t accessorFileOffset(const std::string& bytes, int accessor) {
  const int64_t view = jsonInteger(bytes, {"accessors", accessor, "bufferView"});
  const GlbParts parts = splitGlb(bytes);
  model_json::Document document;
  document.Parse(parts.json.data(), parts.json.size());
  const model_json::Value& entry = document["accessors"][static_cast<model_json::SizeType>(accessor)];
  const int64_t offset = entry.HasMember("byteOffset") ? entry["byteOffset"].GetInt64() : 0;
  return binaryChunkStart(bytes) + static_cast<size_t>(jsonInteger(bytes, {"bufferViews", static_cast<int>(view), "byteOffset"}) + offset);
}

std::string editJson(const std::string& bytes, const std::function<void(JsonEditor&)>& edit) {
  GlbParts parts = splitGlb(bytes);
  model_json::Document document;
  document.Parse(parts.json.data(), parts.json.size());
  EXPECT_FALSE(document.HasParseError());
  JsonEditor editor(&document);
  // If the edit's path cannot be followed, the test fails. The document is still written back with
  // the edits made before that point.
  try {
    edit(editor);
  } catch (const ModelFileError& error) {
    ADD_FAILURE() << "the edit's path does not exist: " << error.what();
  }
  model_json::StringBuffer text;
  model_json::Writer<model_json::StringBuffer> writer(text);
  document.Accept(writer);
  // The JSON is written compactly, and joinGlb pads it and recomputes the headers, so the file's
  // length may change.
  parts.json.assign(text.GetString(), text.GetSize());
  return joinGlb(parts);
}

// Writes in the host's byte order, like peekU32; offset plus the value's width must lie within
// bytes.
void pokeU16(std::string& bytes, size_t offset, uint16_t value) { std::memcpy(bytes.data() + offset, &value, 2); }
void pokeU32(std::string& bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
void pokeFloat(std::string& bytes, size_t offset, float value) { std::memcpy(bytes.data() + offset, &value, 4); }

}  // namespace objects_test
