// The game's own models, as the build writes them into GameResources/models/, keep the rules of
// glTF 2.0 that other tools check and our reader does not need: "min" and "max" on every POSITION
// accessor (morph targets' too) and on every animation input, equal to the data, and the same
// number of morph targets in every primitive of a mesh.
#include "objects/ModelJson.h"  // first: it configures rapidjson

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "foundation/Paths.h"

namespace {

using JsonValue = model_json::Value;

// Component-wise smallest and largest of an accessor's float data.
struct DataBounds {
  // One slot per component, holding the lowest and highest values seen.
  std::vector<float> low, high;
};

// Reads the accessor's floats straight from the binary chunk. Reading starts at the view's
// byteOffset plus the accessor's, and steps by byteStride or, without one, by the packed element
// size. For VEC3 without a stride, component c of element i is at offset + 12 * i + 4 * c. The
// bounds start at the largest float and its negative, so the first value replaces both.
DataBounds dataBounds(const model_json::Document& document, const std::string& binary, int index, int components) {
  const JsonValue& accessor = document["accessors"][index];
  const JsonValue& view = document["bufferViews"][accessor["bufferView"].GetInt()];
  const size_t offset = static_cast<size_t>(view.HasMember("byteOffset") ? view["byteOffset"].GetInt64() : 0) +
                        static_cast<size_t>(accessor.HasMember("byteOffset") ? accessor["byteOffset"].GetInt64() : 0);
  const size_t stride = view.HasMember("byteStride") ? static_cast<size_t>(view["byteStride"].GetInt())
                                                     : sizeof(float) * static_cast<size_t>(components);
  DataBounds bounds{std::vector<float>(components, std::numeric_limits<float>::max()),
                    std::vector<float>(components, -std::numeric_limits<float>::max())};
  const int64_t count = accessor["count"].GetInt64();
  for (int64_t i = 0; i < count; ++i) {
    for (int c = 0; c < components; ++c) {
      float value;
      const size_t at = offset + static_cast<size_t>(i) * stride + sizeof(float) * static_cast<size_t>(c);
      EXPECT_LE(at + sizeof value, binary.size());
      // A read past the binary is already recorded as a failure, so the scan stops here and
      // returns the bounds gathered so far.
      if (at + sizeof value > binary.size()) return bounds;
      std::memcpy(&value, binary.data() + at, sizeof value);
      bounds.low[c] = std::min(bounds.low[c], value);
      bounds.high[c] = std::max(bounds.high[c], value);
    }
  }
  return bounds;
}

// The accessor has "min" and "max" of `components` numbers each, equal to its data's.
void expectBoundsOfData(const model_json::Document& document, const std::string& binary, int index,
                        int components, const std::string& use) {
  SCOPED_TRACE(use + " accessor " + std::to_string(index));
  const JsonValue& accessor = document["accessors"][index];
  // An ASSERT failure returns from this helper only, ending the check for this accessor while the
  // loops in the caller go on.
  ASSERT_TRUE(accessor.HasMember("min") && accessor.HasMember("max"));
  ASSERT_EQ(accessor["min"].Size(), static_cast<model_json::SizeType>(components));
  ASSERT_EQ(accessor["max"].Size(), static_cast<model_json::SizeType>(components));
  const DataBounds bounds = dataBounds(document, binary, index, components);
  for (int c = 0; c < components; ++c) {
    // The JSON numbers are narrowed to float before comparing, so bounds written from the float
    // data compare exactly.
    EXPECT_EQ(static_cast<float>(accessor["min"][c].GetDouble()), bounds.low[c]) << "component " << c;
    EXPECT_EQ(static_cast<float>(accessor["max"][c].GetDouble()), bounds.high[c]) << "component " << c;
  }
}

TEST(GeneratedModels, TheGamesModelsCarryBoundsAndEqualMorphTargetCounts) {
  std::vector<std::string> files;
  // Only .glb files directly in the models folder are collected, then sorted so failures appear in
  // a stable order. Requiring walker.glb keeps an empty or wrong folder from passing.
  for (const auto& entry : std::filesystem::directory_iterator(getResourcePath("models/"))) {
    if (entry.is_regular_file() && entry.path().extension() == ".glb") files.push_back(entry.path().filename());
  }
  std::sort(files.begin(), files.end());
  ASSERT_NE(std::find(files.begin(), files.end(), "walker.glb"), files.end());

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const objects_test::GlbParts parts = objects_test::splitGlb(objects_test::modelFileBytes(file));
    model_json::Document document;
    document.Parse(parts.json.data(), parts.json.size());
    ASSERT_FALSE(document.HasParseError());

    if (document.HasMember("meshes")) {
      const JsonValue& meshes = document["meshes"];
      for (model_json::SizeType m = 0; m < meshes.Size(); ++m) {
        const JsonValue& primitives = meshes[m]["primitives"];
        ASSERT_GT(primitives.Size(), 0u) << "mesh " << m;
        // A primitive without targets counts as zero, and each primitive is compared with the
        // first.
        const auto targetsOf = [](const JsonValue& primitive) {
          return primitive.HasMember("targets") ? primitive["targets"].Size() : 0u;
        };
        for (model_json::SizeType p = 0; p < primitives.Size(); ++p) {
          const JsonValue& primitive = primitives[p];
          EXPECT_EQ(targetsOf(primitive), targetsOf(primitives[0])) << "mesh " << m << " primitive " << p;
          expectBoundsOfData(document, parts.binary, primitive["attributes"]["POSITION"].GetInt(), 3, "POSITION");
          for (model_json::SizeType t = 0; t < targetsOf(primitive); ++t) {
            expectBoundsOfData(document, parts.binary, primitive["targets"][t]["POSITION"].GetInt(), 3,
                               "morph POSITION");
          }
        }
      }
    }
    if (document.HasMember("animations")) {
      for (const JsonValue& animation : document["animations"].GetArray()) {
        for (const JsonValue& sampler : animation["samplers"].GetArray()) {
          // Animation inputs are scalars, so one component is checked.
          expectBoundsOfData(document, parts.binary, sampler["input"].GetInt(), 1, "animation input");
        }
      }
    }
  }
}

}  // namespace
