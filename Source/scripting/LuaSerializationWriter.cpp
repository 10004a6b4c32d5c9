#include "scripting/LuaSerializationWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <lua.hpp>

#include "scripting/VXLuaEnvironment.h"

namespace {

// LuaJIT's type tag of FFI values (lua_type returns it; lua.h has no name for it).
constexpr int kWriterCDataType = 10;
// The scripts' nesting limit: a table at this depth (the value itself at 0) is refused.
constexpr int kWriterMaxDepth = 200;

enum : unsigned char {
  kTagFalse = 0x01,
  kTagTrue = 0x02,
  kTagNumber = 0x03,
  kTagString = 0x04,
  kTagArray = 0x05,
  kTagTable = 0x06,
  kTagVec2 = 0x07,
  kTagMat3 = 0x0A,
};

// A table key in the scripts' order: booleans (false first), numbers (numerically), strings
// (bytewise, a shorter prefix first). `slot` is the key's place on the stack.
struct WriterKey {
  int rank = 0;  // 1 boolean, 2 number, 3 string
  double number = 0.0;
  const char* text = nullptr;
  size_t length = 0;
  int slot = 0;
};

bool writerKeyBefore(const WriterKey& a, const WriterKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.rank == 3) {
    const int order = std::memcmp(a.text, b.text, std::min(a.length, b.length));
    return order != 0 ? order < 0 : a.length < b.length;
  }
  return a.number < b.number;  // booleans hold 0 and 1
}

class ValueWriter {
 public:
  ValueWriter(VXLuaEnvironment& environment, unsigned char* out, size_t capacity)
      : environment_(environment), L_(environment.state()), out_(out), capacity_(capacity) {}

  // False when the value is left to the scripts' serializer.
  bool value(int index, int depth) {
    switch (lua_type(L_, index)) {
      case LUA_TNIL:
        return byte(0x00);
      case LUA_TBOOLEAN:
        return byte(lua_toboolean(L_, index) ? kTagTrue : kTagFalse);
      case LUA_TNUMBER:
        return number(lua_tonumber(L_, index));
      case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L_, index, &length);
        return string(text, length);
      }
      case LUA_TTABLE:
        if (depth >= kWriterMaxDepth) return false;
        return table(index, depth + 1);
      case kWriterCDataType:
        return vector(index);
      default:
        return false;
    }
  }

  size_t written() const { return pos_; }

 private:
  bool room(size_t count) const { return capacity_ - pos_ >= count; }

  bool byte(unsigned char b) {
    if (!room(1)) return false;
    out_[pos_++] = b;
    return true;
  }

  void put(const void* bytes, size_t count) {
    std::memcpy(out_ + pos_, bytes, count);
    pos_ += count;
  }

  bool number(double n) {
    if (!room(9)) return false;
    out_[pos_++] = kTagNumber;
    put(&n, 8);
    return true;
  }

  bool string(const char* text, size_t length) {
    if (length > capacity_ || !room(5 + length)) return false;
    out_[pos_++] = kTagString;
    const auto count = static_cast<uint32_t>(length);
    put(&count, 4);
    put(text, length);
    return true;
  }

  bool count(unsigned char tag, size_t n) {
    if (n > 0xffffffffu || !room(5)) return false;
    out_[pos_++] = tag;
    const auto value = static_cast<uint32_t>(n);
    put(&value, 4);
    return true;
  }

  // A vec2, vec3, vec4 or mat3: its tag from the scripts, then its doubles as they lie in memory.
  bool vector(int index) {
    VXLuaRef* tagFunction = environment_.vectorTagFunction();
    if (!tagFunction || !lua_checkstack(L_, 2)) return false;
    index = absolute(index);
    tagFunction->push(L_);
    lua_pushvalue(L_, index);
    if (lua_pcall(L_, 1, 1, 0) != 0) {
      lua_pop(L_, 1);
      return false;
    }
    const int tag = lua_type(L_, -1) == LUA_TNUMBER ? static_cast<int>(lua_tonumber(L_, -1)) : 0;
    lua_pop(L_, 1);
    static constexpr size_t kDoubles[] = {2, 3, 4, 9};
    if (tag < kTagVec2 || tag > kTagMat3) return false;
    const size_t bytes = kDoubles[tag - kTagVec2] * sizeof(double);
    const void* memory = lua_topointer(L_, index);
    if (!memory || !room(1 + bytes)) return false;
    out_[pos_++] = static_cast<unsigned char>(tag);
    put(memory, bytes);
    return true;
  }

  int absolute(int index) const { return index < 0 ? lua_gettop(L_) + index + 1 : index; }

  // A table whose keys are exactly 1..n (n >= 1) is an array of its values; any other one lists
  // its keys in order, each followed by its value.
  bool table(int index, int depth) {
    index = absolute(index);
    if (!lua_checkstack(L_, 4)) return false;
    const int top = lua_gettop(L_);
    const size_t first = keys_.size();
    bool ok = true;
    bool onlyNumbers = true;
    // String keys stay on the stack until the table is written, so that their values are found
    // without making the strings again; numbers and booleans are pushed again when needed.
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      lua_pop(L_, 1);
      WriterKey key;
      switch (lua_type(L_, -1)) {
        case LUA_TNUMBER:
          key.rank = 2;
          key.number = lua_tonumber(L_, -1);
          break;
        case LUA_TSTRING:
          key.rank = 3;
          key.text = lua_tolstring(L_, -1, &key.length);
          key.slot = lua_gettop(L_);
          break;
        case LUA_TBOOLEAN:
          key.rank = 1;
          key.number = lua_toboolean(L_, -1) ? 1.0 : 0.0;
          break;
        default:
          ok = false;  // vectors and tables as keys are ordered by their bytes: the scripts' work
      }
      if (!ok) break;
      onlyNumbers = onlyNumbers && key.rank == 2;
      keys_.push_back(key);
      if (key.slot != 0) {
        if (!lua_checkstack(L_, 4)) {
          ok = false;
          break;
        }
        lua_pushvalue(L_, -1);
      }
    }
    const size_t n = keys_.size() - first;
    if (ok) {
      // Distinct keys that are all whole numbers in 1..n are exactly 1..n.
      bool isArray = onlyNumbers && n > 0 && n <= 0x7fffffff;
      for (size_t i = first; isArray && i < keys_.size(); ++i) {
        const double k = keys_[i].number;
        isArray = k >= 1.0 && k <= static_cast<double>(n) && k == static_cast<double>(static_cast<int64_t>(k));
      }
      if (isArray) {
        ok = count(kTagArray, n);
        for (size_t i = 1; ok && i <= n; ++i) {
          lua_rawgeti(L_, index, static_cast<int>(i));
          ok = value(-1, depth);
          lua_pop(L_, 1);
        }
      } else {
        ok = count(kTagTable, n);
        std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end(), writerKeyBefore);
        for (size_t i = first; ok && i < first + n; ++i) {
          const WriterKey key = keys_[i];
          switch (key.rank) {
            case 1:
              ok = byte(key.number != 0.0 ? kTagTrue : kTagFalse);
              lua_pushboolean(L_, key.number != 0.0);
              break;
            case 2:
              ok = number(key.number == 0.0 ? 0.0 : key.number);  // -0 and 0 are one key
              lua_pushnumber(L_, key.number);
              break;
            default:
              ok = string(key.text, key.length);
              lua_pushvalue(L_, key.slot);
          }
          lua_rawget(L_, index);
          ok = ok && value(-1, depth);
          lua_pop(L_, 1);
        }
      }
    }
    keys_.resize(first);
    lua_settop(L_, top);
    return ok;
  }

  VXLuaEnvironment& environment_;
  lua_State* L_;
  unsigned char* out_;
  size_t capacity_;
  size_t pos_ = 0;
  // The keys of the tables being written, innermost last; kept between values of the thread.
  std::vector<WriterKey>& keys_ = threadKeys();

  static std::vector<WriterKey>& threadKeys() {
    thread_local std::vector<WriterKey> keys;
    return keys;
  }
};

}  // namespace

int64_t writeLuaValueBytes(VXLuaEnvironment& environment, int index, unsigned char* out, size_t capacity) {
  lua_State* L = environment.state();
  const int top = lua_gettop(L);
  ValueWriter writer(environment, out, capacity);
  const bool ok = writer.value(index, 0);
  lua_settop(L, top);
  if (!ok) return kLuaValueLeftToScripts;
  return static_cast<int64_t>(writer.written());
}
