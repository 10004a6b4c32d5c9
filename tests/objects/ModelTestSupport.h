#pragma once
// The model tests' world: a real Lua environment with the resource scripts, the thread's material
// table from "common/material", model information added to "common/model" under fresh indices,
// and glTF binary files taken apart, edited and put back together.

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/LogCapture.h"
#include "objects/Model.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/MaterialTable.h"

namespace objects_test {

class ModelWorld {
 public:
  ModelWorld();
  ~ModelWorld();

  // A model index whose information is the Lua table text `info` (for example
  // "{ path = 'tests/triangle.glb' }").
  int32_t addModelInfo(const std::string& info);
  // The model of fresh information `info`, read with the world's material table (or `materials`).
  Model load(const std::string& info, const std::map<std::string, std::string>& overrides = {},
             const MaterialTable* materials = nullptr);
  // The model of a file written from `bytes` into a temporary folder (its only file).
  Model loadBytes(const std::string& bytes);
  // A material table of the world's materials followed by those of the Lua array text `extra`.
  std::unique_ptr<MaterialTable> materialsWith(const std::string& extra);

  VXLuaEnvironment& environment() { return *environment_; }
  const MaterialTable& materials() const { return *materials_; }
  // Messages logged since the world was made (no time prefix), and those containing `text`.
  std::vector<std::string> messages() const { return log_.messages(); }
  std::vector<std::string> messagesContaining(const std::string& text) const;

 private:
  foundation_test::LogCapture log_;
  std::unique_ptr<VXLuaEnvironment> environment_;
  std::unique_ptr<MaterialTable> materials_;
  std::string folder_;
  int32_t nextIndex_ = 10000;
  int fileCounter_ = 0;
};

// The bytes of a file of the build's GameResources/models/.
std::string modelFileBytes(const std::string& relativePath);

// A glTF binary file's two chunks, and putting them back together (headers recomputed).
struct GlbParts {
  std::string json;
  std::string binary;
};
GlbParts splitGlb(const std::string& bytes);
std::string joinGlb(const GlbParts& parts);

// A view of a file's parsed JSON for editJson's function: set, add or remove values by a path of
// member names and array indices, such as {"accessors", 0, "count"}. A path that does not exist
// fails the test.
class JsonEditor {
 public:
  struct Key {
    Key(const char* name) : name(name) {}  // NOLINT: paths read naturally
    Key(int index) : index(index) {}       // NOLINT
    const char* name = nullptr;
    int index = -1;
  };
  explicit JsonEditor(void* document) : document_(document) {}  // a model_json::Document
  void setNumber(const std::vector<Key>& path, double value);
  void setString(const std::vector<Key>& path, const std::string& value);
  void setIntArray(const std::vector<Key>& path, const std::vector<int>& values);
  // Any value, given as JSON text (a malformed text fails the test).
  void setJson(const std::vector<Key>& path, const std::string& text);
  void remove(const std::vector<Key>& path);

 private:
  void* document_;
};

// An integer of the file's JSON at a path, and where the binary chunk starts in the file.
int64_t jsonInteger(const std::string& bytes, const std::vector<JsonEditor::Key>& path);
size_t binaryChunkStart(const std::string& bytes);
// Where in the file the data of accessor `accessor` starts (view offset plus accessor offset).
size_t accessorFileOffset(const std::string& bytes, int accessor);

// The file with its JSON changed by `edit`.
std::string editJson(const std::string& bytes, const std::function<void(JsonEditor&)>& edit);

// Component-wise comparison of vectors, and of rotations (q and -q are the same rotation).
inline void expectVec3(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}
inline void expectSameRotation(const glm::quat& actual, const glm::quat& expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(std::fabs(glm::dot(glm::normalize(actual), expected)), 1.0f, tolerance);
}

// Little-endian u16/u32/float written into `bytes` at `offset`.
void pokeU16(std::string& bytes, size_t offset, uint16_t value);
void pokeU32(std::string& bytes, size_t offset, uint32_t value);
void pokeFloat(std::string& bytes, size_t offset, float value);

}  // namespace objects_test
