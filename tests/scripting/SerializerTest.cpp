// The scripts' byte form of Lua values ("common/vxs") driven through the engine's buffer.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

using namespace scripting_test;

namespace {

// Script helpers for the checks. same treats NaN as equal to NaN, tells 0 from -0 by the sign of
// 1/a, compares vectors and matrices by their printed form, and walks tables with rawget in both
// directions so metatables are never consulted. nested(n) returns n tables each holding the next,
// with leaf = true in the innermost, so nested(150) is 150 levels deep.
const char* kHelpers = R"lua(
local ffi = require("ffi")
local vxm = require("common/vxm")
vec2, vec3, vec4, mat3 = vxm.vec2, vxm.vec3, vxm.vec4, vxm.mat3
function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then
    if a ~= a then return b ~= b end
    if a == 0 and b == 0 then return 1 / a == 1 / b end
    return a == b
  end
  if type(a) == "cdata" then return tostring(a) == tostring(b) end
  if type(a) == "table" then
    for k, v in pairs(a) do if not same(v, rawget(b, k)) then return false end end
    for k in pairs(b) do if rawget(a, k) == nil then return false end end
    return true
  end
  return a == b
end
function nested(depth)
  local t = { leaf = true }
  for i = 1, depth - 1 do t = { t } end
  return t
end
)lua";

// Each test gets a fresh environment with the helpers loaded and a pointer to its serialiser
// buffer, which every serialise writes into and every unserialise reads from.
class SerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    run(*environment, kHelpers);
    buffer = environment->serializerBuffer();
  }

  LuaRef value(const std::string& expression) { return evalRef(*environment, expression); }
  std::string serialize(const LuaRef& v) {
    // The script writes into the shared buffer and returns the byte count; the bytes are copied
    // out at once because the next call reuses the buffer.
    int count = environment->serializeFunction()->call(v).cast<int>();
    EXPECT_GE(count, 0);
    EXPECT_LE(count, static_cast<int>(VXLuaEnvironment::kSerializerBufferSize));
    return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
  }
  // Copies the bytes to the start of the buffer (garbage after them) and reads them back.
  LuaRef unserialize(const std::string& bytes, bool passLength = true) {
    // Filling 64 bytes past the value with 0xA5 means a decoder that reads beyond the value's end
    // meets garbage rather than leftover valid bytes.
    std::memset(buffer, 0xA5, bytes.size() + 64);
    std::memcpy(buffer, bytes.data(), bytes.size());
    if (passLength) {
      return environment->unserializeFunction()->call(static_cast<void*>(buffer),
                                                       static_cast<double>(bytes.size()));
    }
    // Without a length the decoder gets only the pointer to the engine's own buffer, so the
    // value's structure alone must tell where it ends.
    return environment->unserializeFunction()->call(static_cast<void*>(buffer));
  }
  bool same(const LuaRef& a, const LuaRef& b) {
    VXLuaRef f(LuaRef::getGlobal(environment->state(), "same"));
    return f.call(a, b).cast<bool>();
  }

  std::unique_ptr<VXLuaEnvironment> environment;
  unsigned char* buffer = nullptr;
  LogCapture log;
};

TEST_F(SerializerTest, ValuesComeBackEqual) {
  const char* cases[] = {
      "nil", "true", "false", "0", "1 / -math.huge", "0 / 0", "math.huge", "-math.huge",
      "1e308", "4.9e-324", "2^53 + 2", "-123.456", "''", "'hello'",
      "'\\0\\1\\255 binary \\r\\n\\26 bytes'", "string.rep('x', 100000)", "{}", "{1, 2, 3}",
      "{1, nil, 3}", "{a = 1, b = {c = {d = 'deep'}}}", "{[1] = 'a', [2] = 'b', x = 3}",
      "{[true] = 1, [false] = 0, [1.5] = 2, [-1] = 3, [1e300] = 'big'}",
      "vec2(1, 2)", "vec3(-0.0, 1e-310, 3)", "vec4(1, 2, 3, 4)", "mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)",
      "{pos = vec3(1, 2, 3), rot = mat3(), list = {vec2(1, 1), vec4()}}",
      "{0 / 0, math.huge, -math.huge, 1 / -math.huge}", "nested(150)",
      "setmetatable({x = 1}, {__index = function() error('metatables are not used') end})",
  };
  // Every case goes through both decoding forms, with the exact length and with the whole buffer,
  // so the result cannot depend on the trailing bytes. The metatable case passes only if neither
  // side reads fields through __index.
  for (const char* expression : cases) {
    LuaRef original = value(expression);
    std::string bytes = serialize(original);
    EXPECT_FALSE(bytes.empty()) << expression;
    LuaRef back = unserialize(bytes);
    EXPECT_TRUE(same(original, back)) << expression;
    EXPECT_TRUE(same(original, unserialize(bytes, false))) << expression << " (whole buffer)";
  }
  // A top of 0 after all cases shows that no call through the references leaves values on the
  // stack.
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

TEST_F(SerializerTest, ByteFormIsTheDocumentedOne) {
  using namespace std::string_literals;
  EXPECT_EQ(serialize(value("nil")), "\x00"s);
  EXPECT_EQ(serialize(value("false")), "\x01"s);
  EXPECT_EQ(serialize(value("true")), "\x02"s);
  // A number is its tag followed by the eight bytes of the double, here 1.0 written low byte
  // first.
  EXPECT_EQ(serialize(value("1")), "\x03\x00\x00\x00\x00\x00\x00\xf0\x3f"s);
  EXPECT_EQ(serialize(value("'ab'")), "\x04\x02\x00\x00\x00" "ab"s);
  EXPECT_EQ(serialize(value("{true}")), "\x05\x01\x00\x00\x00\x02"s);
  EXPECT_EQ(serialize(value("{}")), "\x06\x00\x00\x00\x00"s);
  // Keys are written in a fixed order, false before true here, whatever order the table literal
  // used; each pair is its key followed by its value.
  EXPECT_EQ(serialize(value("{[false] = 'b', [true] = 'a'}")),
            "\x06\x02\x00\x00\x00\x01\x04\x01\x00\x00\x00" "b\x02\x04\x01\x00\x00\x00" "a"s);
  EXPECT_EQ(serialize(value("vec2(1, 1)")).substr(0, 1), "\x07"s);
  // 73 bytes is one tag byte plus nine doubles of eight bytes each.
  EXPECT_EQ(serialize(value("mat3()")).size(), 73u);
}

TEST_F(SerializerTest, EqualTablesGiveEqualBytesWhateverTheirHistory) {
  // forward and backward hold the same pairs built in opposite orders, and backward also had 100
  // keys added and removed, so only an order chosen by the serialiser can make the bytes match.
  run(*environment, R"lua(
    forward = {}
    for i = 1, 40 do forward["key" .. i] = i; forward[i * 1.5] = tostring(i) end
    forward[true] = "t"; forward[false] = "f"
    backward = {}
    backward[false] = "f"; backward[true] = "t"
    for i = 40, 1, -1 do backward[i * 1.5] = tostring(i); backward["key" .. i] = i end
    for i = 1, 100 do backward["temporary" .. i] = i end
    for i = 1, 100 do backward["temporary" .. i] = nil end
    arrayA = {1, 2, 3}
    arrayB = {}; arrayB[3] = 3; arrayB[2] = 2; arrayB[1] = 1
    zeroA = {[0] = "zero"}; zeroB = {[1 / -math.huge] = "zero"}
  )lua");
  EXPECT_EQ(serialize(value("forward")), serialize(value("backward")));
  EXPECT_EQ(serialize(value("arrayA")), serialize(value("arrayB")));
  // A key of 0 and a key of -0 must give identical bytes.
  EXPECT_EQ(serialize(value("zeroA")), serialize(value("zeroB")));
  EXPECT_EQ(serialize(value("{forward, arrayA}")), serialize(value("{backward, arrayB}")));
}

TEST_F(SerializerTest, ValuesThatCannotBeWrittenRaiseErrors) {
  // A cycle gets no separate check: cyclic recurses until it passes the depth limit, so it expects
  // the same message as nested(202).
  run(*environment, "cyclic = {}; cyclic.self = cyclic");
  struct Case {
    const char* expression;
    const char* message;
  };
  const Case cases[] = {
      {"print", "cannot serialize a value of type function"},
      {"{f = print}", "cannot serialize a value of type function"},
      {"{[print] = 1}", "cannot serialize a table key of type function"},
      {"coroutine.create(print)", "cannot serialize a value of type thread"},
      {"cyclic", "nested deeper than 200"},
      {"nested(202)", "nested deeper than 200"},
      {"string.rep('x', 3 * 1024 * 1024)", "too large"},
      {"require('ffi').new('int[4]')", "cannot serialize a value of type cdata"},
  };
  for (const Case& c : cases) {
    // An error raised inside the script surfaces in C++ as a LuaException; reaching ADD_FAILURE
    // means the value was accepted.
    try {
      environment->serializeFunction()->call(value(c.expression));
      ADD_FAILURE() << c.expression << " was serialised";
    } catch (const LuaException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.expression << ": " << e.what();
    }
  }
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

TEST_F(SerializerTest, MalformedBytesRaiseClearErrors) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    const char* message;
  };
  std::string deep;
  // 201 one-element arrays wrapped around true give 201 levels of tables, one more than the
  // decoder accepts.
  for (int i = 0; i < 201; ++i) deep += "\x05\x01\x00\x00\x00"s;
  deep += "\x02"s;
  const Case cases[] = {
      {""s, "truncated"},
      {"\xff"s, "unknown tag 0xff"},
      {"\x04\xff\xff\xff\xff" "abc"s, "truncated"},
      {"\x05\xff\xff\xff\x7f\x02"s, "truncated"},
      {"\x06\x01\x00\x00\x00\x00\x02"s, "invalid table key"},
      {"\x06\x01\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\xf8\x7f\x02"s, "invalid table key"},
      {"\x06\x02\x00\x00\x00\x02\x02\x02\x01"s, "repeated table key"},
      {"\x05\x02\x00\x00\x00\x02\x00"s, "nil in an array"},
      {"\x08\x00\x00\x00"s, "truncated"},
      {deep, "nested deeper than 200"},
  };
  for (const Case& c : cases) {
    try {
      unserialize(c.bytes);
      ADD_FAILURE() << "no error for case with message " << c.message;
    } catch (const LuaException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Every proper prefix of a value is incomplete.
  std::string whole = serialize(value("{a = {1, 2, 'three'}, b = vec3(1, 2, 3), c = mat3(), [4] = true}"));
  // Cutting the encoding at every length from 0 up to one byte short must throw, so no partial
  // value is ever accepted.
  for (size_t length = 0; length < whole.size(); ++length) {
    EXPECT_THROW(unserialize(whole.substr(0, length)), LuaException) << length;
  }
  // Foreign memory needs a length.
  unsigned char elsewhere[4] = {2, 0, 0, 0};
  // elsewhere is not the engine buffer, so without a length the call throws; with length 1 its
  // single byte 2 decodes to true.
  EXPECT_THROW(environment->unserializeFunction()->call(static_cast<void*>(elsewhere)), LuaException);
  EXPECT_TRUE(environment->unserializeFunction()->call(static_cast<void*>(elsewhere), 1).cast<bool>());
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

// Memory whose last byte is followed by an inaccessible page (and preceded by one), so a read
// outside the bytes crashes at once, also from LuaJIT's compiled code, which AddressSanitizer
// does not see.
class GuardedBytes {
 public:
  // Maps three pages and makes the first and last inaccessible, leaving only the middle one
  // readable and writable.
  GuardedBytes() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<unsigned char*>(
        mmap(nullptr, page_ * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + 2 * page_, page_, PROT_NONE);
  }
  ~GuardedBytes() { munmap(base_, page_ * 3); }
  // The bytes placed so that they end where the guard page begins.
  unsigned char* place(const std::string& bytes) {
    // The value ends exactly where the third page begins; more than one page of bytes would start
    // inside the first guard page, which is why callers cut inputs to capacity().
    unsigned char* start = base_ + 2 * page_ - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    return start;
  }
  size_t capacity() const { return page_; }

 private:
  size_t page_;
  unsigned char* base_;
};

// Random damage to valid encodings never reads outside the given bytes (guard pages, and
// AddressSanitizer with -DPELMORA_SANITIZE=address): every call returns a value or raises.
TEST_F(SerializerTest, FuzzedInputNeverCrashes) {
  GuardedBytes guarded;
  std::vector<std::string> seeds = {
      serialize(value("{a = {1, 2, 'three'}, b = vec3(1, 2, 3), c = mat3(), [4] = true}")),
      serialize(value("{1, 2, {x = 'y', [false] = {}}, vec2(0, 1), vec4()}")),
      serialize(value("'a string with bytes \\0\\1\\2'")),
      serialize(value("nested(20)")),
  };
  // A fixed seed gives every run the same 20000 inputs, so a crash can be repeated.
  std::mt19937 random(12345);
  int accepted = 0;
  int rejected = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // One round in ten is pure noise of bytes below 16; the others take a valid seed and apply one
    // to four edits: overwrite a byte, erase up to eight bytes, or insert a small byte.
    if (round % 10 == 0) {
      bytes.resize(random() % 64);
      for (char& c : bytes) c = static_cast<char>(random() % 16);  // mostly valid tags
    } else {
      bytes = seeds[random() % seeds.size()];
      int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        size_t at = random() % bytes.size();
        switch (random() % 3) {
          case 0: bytes[at] = static_cast<char>(random()); break;
          case 1: bytes.erase(at, 1 + random() % 8); break;
          default: bytes.insert(at, 1, static_cast<char>(random() % 12)); break;
        }
      }
    }
    if (bytes.size() > guarded.capacity()) bytes.resize(guarded.capacity());
    // The decoder sees exactly these bytes, with nothing readable after them.
    unsigned char* start = guarded.place(bytes);
    try {
      environment->unserializeFunction()->call(static_cast<void*>(start),
                                                static_cast<double>(bytes.size()));
      ++accepted;
    } catch (const LuaException&) {
      ++rejected;
    }
  }
  // Both counts above zero show the inputs reached the decoder's accepting path as well as its
  // rejecting one.
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(lua_gettop(environment->state()), 0);
  // Still usable.
  EXPECT_TRUE(same(value("{1, 2}"), unserialize(serialize(value("{1, 2}")))));
}

}  // namespace
