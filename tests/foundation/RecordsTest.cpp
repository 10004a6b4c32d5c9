// Binary archive conventions of versioned records and the integer 2-vector.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "foundation/BoundedBinaryArchive.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Records.h"

namespace {

// The value's bytes in host order, which is how cereal's binary archive writes arithmetic values,
// so expected streams are built from these.
template <typename T>
std::string raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A string as the binary archive writes it: a 64-bit length, then its characters.
std::string rawString(const std::string& text) { return raw(static_cast<uint64_t>(text.size())) + text; }

ServerWorldConfigurationData sampleWorldConfig(const char* name) {
  ServerWorldConfigurationData config;
  config.worldName = name;
  config.dayLength = 2.5;
  config.yearLength = -1.0;
  config.globalTimeZone = true;
  config.enabledMods = {"m"};
  return config;
}

// Version 1 is written once, before the first record only, as cereal does for a type's class
// version within one archive. Each body is the name, the two doubles, one byte for the bool, the
// mod count and each mod string.
TEST(BinaryRecords, VersionIsWrittenOncePerTypeBeforeTheFirstRecord) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(sampleWorldConfig("a"), sampleWorldConfig("bc"));
  }
  auto body = [](const char* name) {
    return rawString(name) + raw(2.5) + raw(-1.0) + std::string(1, '\x01') + raw(uint64_t{1}) + rawString("m");
  };
  std::string expected = raw(uint32_t{1}) + body("a") + body("bc");
  EXPECT_EQ(stream.str(), expected);

  std::istringstream in(stream.str());
  cereal::BinaryInputArchive archive(in);
  ServerWorldConfigurationData first, second;
  archive(first, second);
  EXPECT_EQ(first.worldName, "a");
  EXPECT_EQ(second.worldName, "bc");
  EXPECT_EQ(second.enabledMods, std::vector<std::string>{"m"});
}

// glm::ivec2 is written as two 32-bit integers with no version in front.
TEST(BinaryRecords, IntegerPairIsEightBytesWithoutVersion) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    glm::ivec2 pair(-3, kCentredWindowPosition);
    archive(pair);
  }
  EXPECT_EQ(stream.str(), raw(int32_t{-3}) + raw(int32_t{kCentredWindowPosition}));
}

// Loading a version-1 record resets creationTime to 0, overwriting the 9.0 set below, and fills
// the last played version and compatibility index with defaults; saving it again writes version 4
// with every field.
TEST(BinaryRecords, OlderVersionGetsDefaultsAndCurrentVersionIsWritten) {
  // A version-1 world information record: name, seed, world time only.
  std::string version1 = raw(uint32_t{1}) + rawString("w") + rawString("s") + raw(3.0);
  std::istringstream in(version1);
  cereal::BinaryInputArchive input(in);
  ServerWorldInfoSaveData info;
  info.creationTime = 9.0;
  input(info);
  EXPECT_EQ(info.worldTime, 3.0);
  EXPECT_EQ(info.creationTime, 0.0);
  EXPECT_EQ(info.lastPlayedVersion, "< a12");
  EXPECT_EQ(info.versionCompatibilityIndex, 0);

  std::ostringstream out;
  {
    cereal::BinaryOutputArchive output(out);
    output(info);
  }
  EXPECT_EQ(out.str(), raw(uint32_t{4}) + rawString("w") + rawString("s") + raw(3.0) + raw(0.0) + raw(0.0) +
                           rawString("< a12") + raw(int32_t{0}));
}

TEST(BinaryRecords, RegisteredVersionsMatchTheTable) {
  EXPECT_EQ(cereal::detail::Version<GameClientConfigurationData>::version, 4u);
  EXPECT_EQ(cereal::detail::Version<EnabledAppModsConfig>::version, 1u);
  EXPECT_EQ(cereal::detail::Version<ServerWorldInfoSaveData>::version, 4u);
  EXPECT_EQ(cereal::detail::Version<ServerWorldConfigurationData>::version, 1u);
}

// BoundedBinaryInputArchive reads from the bytes in memory; zero bytes left after two records
// shows it consumed exactly what was written.
TEST(BoundedBinaryArchive, ReadsWhatTheBinaryArchiveWrote) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(sampleWorldConfig("first"), sampleWorldConfig("second"));
  }
  const std::string bytes = stream.str();
  BoundedBinaryInputArchive archive(bytes);
  ServerWorldConfigurationData first, second;
  archive(first, second);
  EXPECT_EQ(first.worldName, "first");
  EXPECT_EQ(second.worldName, "second");
  EXPECT_EQ(second.dayLength, 2.5);
  EXPECT_TRUE(second.globalTimeZone);
  EXPECT_EQ(second.enabledMods, std::vector<std::string>{"m"});
  EXPECT_EQ(archive.bytesLeft(), 0u);
}

// Each damaged input must throw cereal::Exception, including a 2^62 string length and an element
// count of ~0 that go far past the bytes present; the valid record afterwards shows good input
// still loads.
TEST(BoundedBinaryArchive, DamagedInputFailsBeforeAllocating) {
  std::string valid = raw(uint32_t{1}) + rawString("w") + raw(2.5) + raw(-1.0) + std::string(1, '\x01') +
                      raw(uint64_t{1}) + rawString("m");
  struct DamagedCase {
    const char* what;
    std::string bytes;
  };
  const DamagedCase cases[] = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"huge string length", raw(uint32_t{1}) + raw(uint64_t{1} << 62) + "w"},
      {"string longer than the rest", raw(uint32_t{1}) + raw(uint64_t{100}) + std::string(50, 'x')},
      {"huge element count",
       raw(uint32_t{1}) + rawString("w") + raw(2.5) + raw(-1.0) + std::string(1, '\x01') + raw(~uint64_t{0})},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedBinaryInputArchive archive(c.bytes);
    ServerWorldConfigurationData record;
    EXPECT_THROW(archive(record), cereal::Exception);
  }
  BoundedBinaryInputArchive archive(valid);
  ServerWorldConfigurationData record;
  EXPECT_NO_THROW(archive(record));
}

}  // namespace
