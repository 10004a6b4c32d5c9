// Lua values as bytes: the length envelope, the failures of short or impossible input, the file
// forms and their ".tmp" rules, and values moving between environments on different threads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "ScriptingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include <glm/vec3.hpp>

#include "scripting/LuaSerialization.h"
#include "scripting/LuaSerializationWriter.h"
#include "scripting/VXLuaEnvironment.h"

using namespace scripting_test;

namespace {

// Copies the first 8 bytes into an int64 in host byte order, so the input must hold at least 8
// bytes. On a little-endian host, "\x08" followed by seven zero bytes reads as 8.
int64_t leadingLength(const std::string& bytes) {
  int64_t length = 0;
  std::memcpy(&length, bytes.data(), 8);
  return length;
}

// Builds an envelope by hand: the 8-byte length in host order, then the body. The stated length
// need not match the body, which lets cases state too little, too much or a negative length. For
// example, withLength(1, "abc") is 11 bytes that state a length of 1.
std::string withLength(int64_t length, const std::string& body) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &length, 8);
  return bytes + body;
}

// The round-trip subject mixes several kinds of content: a string with an embedded NUL, booleans,
// a vxm vector, four levels of nesting, a numeric key and a negative fraction.
const char* kNestedTable =
    "{ name = 'tree', count = 3, flags = { true, false }, pos = vxm.vec3(1, 2, 3),"
    "  deep = { a = { b = { c = 'd\\0e' } } }, [7] = -0.5 }";

class LuaSerializationTest : public ::testing::Test {
 protected:
  // Each test gets a fresh environment and a new temporary folder. vxm is loaded as a global
  // because expressions such as vxm.vec3 in the values depend on it.
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    run(*environment, "vxm = vxrequire('common/vxm')");
    folder = pelmora_test::makeTempDir("pelmora-serialize");
  }
  void TearDown() override { environment.reset(); }

  std::unique_ptr<VXLuaEnvironment> environment;
  std::string folder;
};

TEST_F(LuaSerializationTest, EnvelopeIsLittleEndianLengthThenBody) {
  std::string bytes = serializeLuaValue(evalRef(*environment, "'abc'"));
  // The scripts write a string as tag, 4-byte length and the bytes: 8 bytes of body.
  ASSERT_EQ(bytes.size(), 16u);
  // The length 8 is stored low byte first, as the next check spells out byte by byte.
  EXPECT_EQ(leadingLength(bytes), 8);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x08\0\0\0\0\0\0\0", 8));

  std::string table = serializeLuaValue(evalRef(*environment, kNestedTable));
  ASSERT_GT(table.size(), 8u);
  // The stated length plus the 8-byte header equals the whole size, so nothing follows the body.
  EXPECT_EQ(static_cast<size_t>(leadingLength(table)) + 8, table.size());
}

// The serialised form is exactly what saveLuaValue writes into an archive among other fields (the
// stored records carry values both ways).
TEST_F(LuaSerializationTest, SerialisedFormIsWhatAnArchiveTakes) {
  // The values include a 70000-character string, whose length does not fit in two bytes.
  const char* values[] = {"nil", "false", "true", "0", "-2.5", "''", "'abc'", "{}", kNestedTable,
                          "string.rep('x', 70000)"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const LuaRef ref = evalRef(*environment, value);
    std::ostringstream stream(std::ios::binary);
    {
      cereal::BinaryOutputArchive archive(stream);
      saveLuaValue(archive, ref);
    }
    // saveLuaValue adds nothing around the envelope: an archive holding only that value has
    // exactly serializeLuaValue's bytes.
    EXPECT_EQ(serializeLuaValue(ref), stream.str());
  }
}

// The engine writes plain data itself; its bytes are the scripts' serializer's byte for byte (they
// are stored and used as keys). Values it leaves to the scripts (vectors or tables as keys, other
// FFI values, functions, nesting past the limit, more than the buffer) come out as the scripts make
// them, or raise the scripts' error.
TEST_F(LuaSerializationTest, EngineWriterGivesTheScriptSerializersBytes) {
  // deep(n) wraps a leaf table n-1 times, giving n levels, so deep(200) is exactly at the limit.
  // manyKeys(n) makes n string keys, k1 to kn.
  run(*environment,
      "function deep(n) local t = { leaf = true } for i = 2, n do t = { t } end return t end\n"
      "function manyKeys(n) local t = {} for i = 1, n do t['k' .. i] = i end return t end");
  // The cases cover signed zero, infinities, 2^53, NUL and 0xFF bytes, arrays with holes, mixed
  // and fractional keys, vectors and a matrix, and 2000 keys. They also include a string of
  // 2097152 - 5 characters, one fewer than the "value too large" case below.
  const char* plain[] = {
      "nil", "true", "false", "0", "-0", "1", "-7", "2^53", "0.1", "-2.5e-300", "1/0", "-1/0",
      "''", "'a\\0b'", "string.rep('\\255', 300)", "{}", "{ {} }", "{ {}, { x = {} } }",
      "{ 1, 2, 3 }", "{ 'a', false, { true } }", "{ 1, nil, 3 }", "{ [1] = 1, [2] = 2, [4] = 4 }",
      "{ [2] = 'b', [3] = 'c' }", "{ 1, 2, x = 3 }", "{ [1.5] = 1, [1] = 2 }",
      "{ [-0] = 'zero', [-1] = 'm', [0.5] = 'h', [1e300] = 'big' }",
      "{ b = 1, a = 2, ab = 3, ['a\\0'] = 4, ['\\255'] = 5, [''] = 6, B = 7 }",
      "{ [true] = 1, [false] = 0 }", "{ [true] = 't', [3] = 'n', s = 's', [false] = 'f', [-2] = 'm' }",
      "{ n = 12, speed = 0.25, name = 'oak', alive = true, tags = { 'a', 'b' }, inv = { [10] = 2 } }",
      "vxm.vec2(1, -2)", "vxm.vec3(0.1, 0.2, 0.3)", "vxm.vec4(1, 2, 3, 4)",
      "vxm.mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)", "{ pos = vxm.vec3(1, 2, 3), list = { vxm.vec2(), vxm.mat3() } }",
      kNestedTable, "deep(200)", "manyKeys(2000)", "string.rep('x', 2097152 - 5)",
  };
  // For each of these, the engine writer returns kLuaValueLeftToScripts instead of a length.
  const char* leftToScripts[] = {
      "{ [vxm.vec3(1, 2, 3)] = 1, [vxm.vec2(0, 1)] = 2, x = 3 }", "{ [{ 2 }] = 'b', [{ 1 }] = 'a' }",
      "manyKeys(9000)",
  };
  // The scripts' serializer writes into the environment's own buffer and returns a byte count.
  // Each body is therefore copied out of that buffer before the next call overwrites it.
  VXLuaRef* scripts = environment->serializeFunction();
  const unsigned char* buffer = environment->serializerBuffer();
  lua_State* L = environment->state();
  // The engine gets as much room as the scripts' buffer, so the two writers face the same size
  // limit.
  std::vector<unsigned char> written(VXLuaEnvironment::kSerializerBufferSize);
  const auto check = [&](const char* value, bool byEngine) {
    SCOPED_TRACE(value);
    const LuaRef ref = evalRef(*environment, value);
    const int64_t length = scripts->call(ref).cast<int64_t>();
    const std::string body(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    // writeLuaValueBytes works on a stack index. The value is pushed for it and popped afterwards
    // so the stack stays balanced across cases.
    ref.push(L);
    const int64_t engineLength = writeLuaValueBytes(*environment, -1, written.data(), written.size());
    lua_pop(L, 1);
    if (byEngine) {
      // For plain data, the length and every byte must agree with the scripts' output.
      ASSERT_EQ(engineLength, length);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data()), static_cast<size_t>(engineLength)), body);
    } else {
      EXPECT_EQ(engineLength, kLuaValueLeftToScripts);
    }
    // Whichever writer produced the bytes, serializeLuaValue returns the scripts' body under an
    // 8-byte length.
    EXPECT_EQ(serializeLuaValue(ref), withLength(length, body));
  };
  for (const char* value : plain) check(value, true);
  for (const char* value : leftToScripts) check(value, false);

  // Each case pairs a value with part of the exception message. deep(201) is one level past the
  // limit, and 2097152 - 4 characters is one more than the largest string that succeeds.
  struct Failure {
    const char* value;
    const char* message;
  } failures[] = {
      {"{ f = print }", "cannot serialize a value of type function"},
      {"{ [print] = 1 }", "cannot serialize a table key of type function"},
      {"{ io.stdout }", "cannot serialize a value of type userdata"},
      {"{ v = require('ffi').new('int[2]') }", "cannot serialize a value of type cdata"},
      {"deep(201)", "tables nested deeper than 200 levels"},
      {"string.rep('x', 2097152 - 4)", "value too large"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.value);
    const LuaRef ref = evalRef(*environment, failure.value);
    try {
      serializeLuaValue(ref);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "no error";
    } catch (const LuaException& error) {
      EXPECT_NE(std::string(error.what()).find(failure.message), std::string::npos) << error.what();
    }
  }
}

TEST_F(LuaSerializationTest, RoundTripGivesAnEqualValueAndIgnoresTrailingBytes) {
  std::string bytes = serializeLuaValue(evalRef(*environment, kNestedTable));
  LuaRef copy(environment->state());
  // Bytes after the stated length are ignored, so a valid envelope with junk appended still reads.
  ASSERT_TRUE(deserializeLuaValue(copy, bytes + "trailing junk"));
  ASSERT_TRUE(copy.isTable());
  EXPECT_EQ(copy["deep"].get()["a"].get()["b"].get()["c"].get().cast<std::string>(),
            std::string("d\0e", 3));
  EXPECT_EQ(copy["pos"].get().cast<glm::dvec3>(), glm::dvec3(1, 2, 3));
  // The decoded copy serialises again to identical bytes, including the vector and the NUL inside
  // the string.
  EXPECT_EQ(serializeLuaValue(copy), bytes);
}

TEST_F(LuaSerializationTest, ShortOrImpossibleInputFailsAndLeavesTheTargetAlone) {
  // This is the 16-byte form of 'abc'. Dropping its last byte leaves a body one byte shorter than
  // the stated 8.
  std::string valid = serializeLuaValue(evalRef(*environment, "'abc'"));
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"five bytes", std::string("\x01\x02\x03\x04\x05", 5), "Failed to read 8 bytes"},
      {"empty", std::string(), "Failed to read 8 bytes"},
      {"body shorter than stated", valid.substr(0, valid.size() - 1), "Failed to read 8 bytes"},
      {"length over 2 MiB", withLength(2097153, std::string(16, 'x')), "Failed to read 2097153"},
      {"negative length", withLength(-1, std::string(16, 'x')), "Failed to read -1"},
  };
  // Each case starts from a target holding 'unchanged', which must still hold it after the failed
  // read. The log must name the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    LuaRef target = evalRef(*environment, "'unchanged'");
    EXPECT_FALSE(deserializeLuaValue(target, c.bytes));
    EXPECT_EQ(target.cast<std::string>(), "unchanged");
    EXPECT_TRUE(log.contains(std::string("Failed to unserialize object - ") + c.reason))
        << log.contents();
  }
}

// The body is read within its stated length: the buffer past it still holds the previous value,
// which must never come back in place of a malformed one.
TEST_F(LuaSerializationTest, BodyShorterThanItsValueFailsAndNothingStaleComesBack) {
  // Decoded before every case so that the read buffer is filled with a whole table.
  const std::string previous = serializeLuaValue(evalRef(*environment, kNestedTable));
  // The string's body without its 8-byte length, reused under lengths that are wrong.
  const std::string body = serializeLuaValue(evalRef(*environment, "'a string value'")).substr(8);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length 0", withLength(0, "")},
      {"length 0 before a body", withLength(0, body)},
      {"length 1", withLength(1, body)},
      {"one byte short", withLength(static_cast<int64_t>(body.size()) - 1, body)},
      {"eight zero bytes", std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LuaRef read(environment->state());
    ASSERT_TRUE(deserializeLuaValue(read, previous));  // the buffer holds a whole table now
    LogCapture log;
    LuaRef target = evalRef(*environment, "'unchanged'");
    EXPECT_FALSE(deserializeLuaValue(target, c.bytes));
    EXPECT_EQ(target.cast<std::string>(), "unchanged");
    EXPECT_TRUE(log.contains("Failed to unserialize object - ")) << log.contents();

    // The same bytes go through the file path as well. The scripts' fileUtils.unserializeFromFile
    // must give nil and log the archive failure.
    const std::string path = folder + "/value.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    // The buffer is refilled first, so a stale table cannot pass for the file's value.
    ASSERT_TRUE(deserializeLuaValue(read, previous));
    EXPECT_EQ(eval(*environment, "fileUtils.unserializeFromFile('" + path + "')"), "nil");
    EXPECT_TRUE(log.contains("Failed to load cereal archive at path " + path + " - ")) << log.contents();
  }
  // The exact body still reads, and so does one followed by bytes of its own.
  LuaRef exact(environment->state());
  ASSERT_TRUE(deserializeLuaValue(exact, withLength(static_cast<int64_t>(body.size()), body)));
  EXPECT_EQ(exact.cast<std::string>(), "a string value");
  // A stated length that also covers three extra bytes is accepted. Only a length shorter than the
  // value fails.
  ASSERT_TRUE(deserializeLuaValue(exact, withLength(static_cast<int64_t>(body.size()) + 3, body + "xyz")));
  EXPECT_EQ(exact.cast<std::string>(), "a string value");
}

TEST_F(LuaSerializationTest, StackFormsServeBindingsAndUniqueIDsAreEightBytes) {
  lua_State* L = environment->state();
  // The starting top is kept so the test can check that a push followed by a pop, and a failed
  // push, both leave the stack unchanged.
  int top = lua_gettop(L);
  lua_pushstring(L, "on the stack");
  // serializeLuaValueAt reads the value at the index without popping it, so the pop after it is
  // needed.
  std::string bytes = serializeLuaValueAt(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(pushDeserializedLuaValue(L, bytes));
  EXPECT_STREQ(lua_tostring(L, -1), "on the stack");
  lua_pop(L, 1);
  // "short" has 5 bytes, fewer than the 8-byte length field, so nothing is pushed.
  EXPECT_FALSE(pushDeserializedLuaValue(L, "short"));
  EXPECT_EQ(lua_gettop(L), top);

  // The id is written as 8 bytes, least significant first: 0x0102030405060708 becomes 08 07 06 05
  // 04 03 02 01.
  EXPECT_EQ(serializeUniqueID(0x0102030405060708ull), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST_F(LuaSerializationTest, ValueWrittenInOneEnvironmentReadsBackInAnotherOnAnotherThread) {
  std::string bytes = serializeLuaValue(evalRef(*environment, kNestedTable));
  std::string reserialized;
  bool loaded = false;
  // The second environment is created, used and destroyed on the other thread; only strings cross
  // between threads. The results are read only after join.
  std::thread other([&] {
    VXLuaEnvironment second(scriptsFolder(), "Other");
    LuaRef copy(second.state());
    loaded = deserializeLuaValue(copy, bytes);
    reserialized = serializeLuaValue(copy);
  });
  other.join();
  EXPECT_TRUE(loaded);
  EXPECT_EQ(reserialized, bytes);
}

TEST_F(LuaSerializationTest, FileFunctionsRoundTripRawBytes) {
  std::string path = folder + "/value.bin";
  // The text holds CR, LF and byte 0x1A, which text-mode I/O can change, so the file must be
  // written and read as raw bytes.
  run(*environment, "ok = fileUtils.serializeToFile({ text = '\\r\\n\\26', n = 5 }, '" + path + "')");
  EXPECT_EQ(eval(*environment, "ok"), "true");
  // A successful save leaves no ".tmp" file beside the target.
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
  std::string onDisk;
  ASSERT_TRUE(pelmora_test::readWholeFile(path, onDisk));
  // The file holds the same envelope: its stated length plus 8 is the file size.
  EXPECT_EQ(static_cast<size_t>(leadingLength(onDisk)) + 8, onDisk.size());

  EXPECT_EQ(eval(*environment, "fileUtils.unserializeFromFile('" + path + "').text == '\\r\\n\\26'"),
            "true");
}

TEST_F(LuaSerializationTest, LoneTemporaryFileIsTakenUp) {
  std::string path = folder + "/interrupted.bin";
  LuaRef value = evalRef(*environment, "'saved before the crash'");
  ASSERT_TRUE(serializeToFile(value, path));
  // Leaves only path.tmp, as a save that wrote its temporary file but never renamed it would.
  std::filesystem::rename(path, path + ".tmp");

  LuaRef read(environment->state());
  // With the target missing, the read takes the value from the ".tmp" file and moves that file
  // into the target's place.
  ASSERT_TRUE(unserializeFromFile(read, path));
  EXPECT_EQ(read.cast<std::string>(), "saved before the crash");
  EXPECT_TRUE(fileExistsAtPath(path));
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
}

// A file-size limit makes the write stop part-way (EFBIG); it is set in a child process only.
TEST_F(LuaSerializationTest, WriteThatStopsPartWayRemovesItsTemporaryFileAndKeepsTheOldOne) {
  const std::string path = folder + "/limited.bin";
  // This old value must still read after the limited write fails.
  ASSERT_TRUE(serializeToFile(evalRef(*environment, "'old'"), path));
  LuaRef big = evalRef(*environment, "string.rep('x', 200000)");
  // This runs in the EXPECT_EXIT child. SIGXFSZ is ignored so that passing the 65536-byte limit
  // fails the write instead of killing the process. The 200000-character value is well over that
  // limit.
  const auto writeUnderALimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 65536;
    setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    const bool saved = serializeToFile(big, path);
    const bool logged = log.contains("ERROR: removed the incomplete file " + path + ".tmp");
    // _Exit reports the outcome through the exit code without running destructors. The code is 0
    // only if the save failed, the removal was logged and no ".tmp" remains.
    std::_Exit(!saved && logged && !fileExistsAtPath(path + ".tmp") ? 0 : 1);
  };
  EXPECT_EXIT(writeUnderALimit(), ::testing::ExitedWithCode(0), "");
  LuaRef read(environment->state());
  ASSERT_TRUE(unserializeFromFile(read, path));
  // The parent has no file-size limit, and the earlier file still holds "old".
  EXPECT_EQ(read.cast<std::string>(), "old");
}

TEST_F(LuaSerializationTest, FileFailures) {
  {
    SCOPED_TRACE("missing path reads nil and logs nothing");
    LogCapture log;
    // A missing file is not an error: the result is nil and no "Failed" line is logged.
    EXPECT_EQ(eval(*environment, "fileUtils.unserializeFromFile('" + folder + "/none.bin')"), "nil");
    EXPECT_EQ(log.contents().find("Failed"), std::string::npos) << log.contents();
  }
  {
    SCOPED_TRACE("folder that does not exist");
    LogCapture log;
    std::string path = folder + "/no/such/folder/value.bin";
    EXPECT_EQ(eval(*environment, "fileUtils.serializeToFile(1, '" + path + "')"), "false");
    EXPECT_TRUE(log.contains("Failed to save cereal archive at path " + path + " - File not found"));
  }
  {
    SCOPED_TRACE("file shorter than its stated length");
    LogCapture log;
    std::string path = folder + "/short.bin";
    // The file states a length of 100 but holds only 3 bytes of body.
    std::ofstream(path, std::ios::binary) << withLength(100, "abc");
    LuaRef target = evalRef(*environment, "'unchanged'");
    EXPECT_FALSE(unserializeFromFile(target, path));
    EXPECT_EQ(target.cast<std::string>(), "unchanged");
    EXPECT_TRUE(log.contains("Failed to load cereal archive at path " + path + " - Failed to read"));
  }
  {
    SCOPED_TRACE("a folder stands where the file would go");
    LogCapture log;
    // A folder sits at the target path. Replacing it fails, the temporary file is removed, and the
    // folder and its contents stay.
    std::string path = folder + "/taken";
    std::filesystem::create_directories(path + "/inside");
    EXPECT_EQ(eval(*environment, "fileUtils.serializeToFile(1, '" + path + "')"), "false");
    EXPECT_TRUE(log.contains("ERROR:Failed to save cereal archive at path " + path +
                             " - could not replace the file: "))
        << log.contents();
    EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  }
  {
    SCOPED_TRACE("path argument that is not a string");
    // A table as the path raises a Lua error, which pcall turns into false.
    run(*environment, "ok, message = pcall(fileUtils.unserializeFromFile, {})");
    EXPECT_EQ(eval(*environment, "ok"), "false");
  }
}

TEST_F(LuaSerializationTest, WriteFailingPartWayRemovesThePartialTemporaryFile) {
  // Every write to /dev/full fails with ENOSPC. Pointing the temporary path at it makes the save
  // fail part-way.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string path = folder + "/full.bin";
  std::filesystem::create_symlink("/dev/full", path + ".tmp");
  LogCapture log;
  LuaRef value = evalRef(*environment, "string.rep('x', 100000)");
  EXPECT_FALSE(serializeToFile(value, path));
  EXPECT_TRUE(log.contains("Failed to save cereal archive at path " + path + " - ")) << log.contents();
  EXPECT_TRUE(log.contains("ERROR:"));
  // symlink_status examines the link itself, so this shows the link was removed, not just its
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
  EXPECT_FALSE(fileExistsAtPath(path));
}

// Scripts whose serializer misreports its byte count: refused as a failed write instead of
// reading past the buffer or ending the process. The value is one the engine's writer leaves to
// the scripts.
TEST(LuaSerializerResult, CountOutsideTheBufferOrNotANumberIsAFailedWrite) {
  // This module folder replaces common/vxs with a serializer that writes nothing and returns
  // whatever the global serializerResult holds.
  std::string scripts = makeModuleFolder();
  writeModule(scripts, "common/vxs",
              "local vxs = {}\n"
              "function vxs:setOutputBuffer(buffer) end\n"
              "function vxs.serialize(value) return serializerResult end\n"
              "function vxs.unserialize(buffer) return nil end\n"
              "return vxs\n");
  // The other core scripts come from ./GameResources/scripts/ (the working directory).
  VXLuaEnvironment environment(scripts, "FakeSerializer");
  lua_State* L = environment.state();
  // The returned counts are 3000000, which is beyond the buffer, -1, a string and nil. Each must
  // give an empty result and a logged failure.
  for (const char* result : {"3000000", "-1", "'many'", "nil"}) {
    SCOPED_TRACE(result);
    LogCapture log;
    luaL_dostring(L, (std::string("serializerResult = ") + result).c_str());
    // The global print is a function, popped into a LuaRef as the value to serialise.
    lua_getglobal(L, "print");
    LuaRef value = LuaRef::popFromStack(L);
    EXPECT_EQ(serializeLuaValue(value), "");
    EXPECT_TRUE(log.contains("Failed to serialize object - the serializer")) << log.contents();
  }
}

}  // namespace
