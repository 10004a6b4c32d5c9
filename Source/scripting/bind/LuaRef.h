#pragma once
// LuaRef: a reference to one Lua value, copyable, with no thread check (the engine's
// thread-checked holder is VXLuaRef). Nil, booleans and numbers are held in the LuaRef itself;
// other values through a registry reference. LuaException: a script error that reached the
// engine.
//
// A LuaRef must be destroyed before its Lua state is closed.

#include <stdexcept>
#include <string>
#include <utility>

#include "scripting/bind/Stack.h"

namespace vxbind {

// A Lua error seen by the engine; what() is the error text (with the traceback when the call ran
// under pcallWithTraceback).
class LuaException : public std::exception {
 public:
  explicit LuaException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class TableItem;

class LuaRef {
 public:
  // nil
  explicit LuaRef(lua_State* L) : L_(L) {}
  // The value converted with Stack<T>.
  template <class T>
  LuaRef(lua_State* L, const T& value) : L_(L) {
    pushArg(L, value);
    take(L);
  }
  LuaRef(const LuaRef& other);
  LuaRef(LuaRef&& other) noexcept
      : L_(other.L_), ref_(other.ref_), type_(other.type_), number_(other.number_) {
    other.ref_ = LUA_REFNIL;
    other.type_ = LUA_TNIL;
  }
  LuaRef& operator=(const LuaRef& other);
  LuaRef& operator=(LuaRef&& other) noexcept;
  // Inline: results held inline (nil, booleans, numbers) are dropped without a call.
  ~LuaRef() {
    if (ref_ >= 0) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  }

  // A reference to the value at `index` (the stack is unchanged).
  static LuaRef fromStack(lua_State* L, int index);
  // Takes the value on top of the stack, popping it.
  static LuaRef popFromStack(lua_State* L);
  // Takes the value on top of a main thread's stack (not a coroutine's), then sets the stack top
  // to `top` (below the value): one stack adjustment for a call's result and what the call left
  // below it.
  static LuaRef takeResult(lua_State* L, int top) {
    LuaRef ref(L);
    ref.takeTop(L);
    lua_settop(L, top);
    return ref;
  }
  // Takes the value on top of a main thread's stack and drops the `below` values under it: the
  // same as takeResult for a caller that knows what lies under the result but not the top.
  static LuaRef takeResultAbove(lua_State* L, int below) {
    LuaRef ref(L);
    lua_pop(L, ref.takeTop(L) ? below : below + 1);
    return ref;
  }
  static LuaRef getGlobal(lua_State* L, const char* name);
  static LuaRef newTable(lua_State* L);

  lua_State* state() const { return L_; }
  // The registry slot: LUA_REFNIL (-1) for nil, LUA_NOREF (-2) for a boolean or number (held
  // inline).
  int registryRef() const { return ref_; }

  void push() const { push(L_); }
  void push(lua_State* L) const {
    switch (type_) {
      case LUA_TNIL: lua_pushnil(L); break;
      case LUA_TBOOLEAN: lua_pushboolean(L, number_ != 0); break;
      case LUA_TNUMBER: lua_pushnumber(L, number_); break;
      default: lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); break;
    }
  }

  int type() const { return type_; }
  bool isNil() const { return type_ == LUA_TNIL; }
  bool isNilOrFalse() const { return type_ == LUA_TNIL || (type_ == LUA_TBOOLEAN && number_ == 0); }
  bool isBool() const { return type() == LUA_TBOOLEAN; }
  bool isNumber() const { return type() == LUA_TNUMBER; }
  bool isString() const { return type() == LUA_TSTRING; }
  bool isTable() const { return type() == LUA_TTABLE; }
  bool isFunction() const { return type() == LUA_TFUNCTION; }
  bool isUserdata() const { return type() == LUA_TUSERDATA; }
  // The result of Lua's tostring.
  std::string tostring() const;
  // The value converted to T; a value of another type throws LuaArgError.
  template <class T>
  T cast() const {
    if constexpr (std::is_floating_point_v<T>) {
      if (type_ == LUA_TNUMBER) return static_cast<T>(number_);
    }
    push();
    try {
      T value = Stack<std::remove_cv_t<T>>::get(L_, -1);
      lua_pop(L_, 1);
      return value;
    } catch (...) {
      lua_pop(L_, 1);
      throw;
    }
  }
  // Number of array elements (Lua's # operator on tables and strings).
  int length() const;
  // Makes the reference nil, releasing its slot.
  void release();

  // table[key] for reading (ordinary indexing) and writing (raw set).
  template <class K>
  TableItem operator[](const K& key) const;

  // Lua equality without metamethods.
  bool rawEquals(const LuaRef& other) const;

 private:
  // Takes the value on top of L's stack: nil, a boolean or a number by value (left on the stack),
  // anything else by a registry reference (popped). Returns whether the value was popped.
  bool takeTop(lua_State* L) {
    type_ = lua_type(L, -1);
    switch (type_) {
      case LUA_TNIL: return false;
      case LUA_TBOOLEAN: number_ = lua_toboolean(L, -1) ? 1 : 0; ref_ = LUA_NOREF; return false;
      case LUA_TNUMBER: number_ = lua_tonumber(L, -1); ref_ = LUA_NOREF; return false;
      default: ref_ = luaL_ref(L, LUA_REGISTRYINDEX); return true;
    }
  }
  // Takes the value on top of L's stack (popped).
  void take(lua_State* L) {
    if (!takeTop(L)) lua_pop(L, 1);
  }

  lua_State* L_;
  int ref_ = LUA_REFNIL;
  int type_ = LUA_TNIL;
  double number_ = 0;
};

// One key of one table: (state, table reference, key reference). Assigning stores with a raw set
// (the table's metatable is bypassed); reading uses ordinary indexing.
class TableItem {
 public:
  TableItem(const LuaRef& table, LuaRef key) : table_(table), key_(std::move(key)) {}
  lua_State* state() const { return table_.state(); }
  const LuaRef& table() const { return table_; }
  const LuaRef& key() const { return key_; }

  // Pushes table[key].
  void push() const;
  operator LuaRef() const;  // NOLINT: reading a field reads naturally
  LuaRef get() const { return *this; }

  template <class V>
  TableItem& operator=(const V& value) {
    lua_State* L = state();
    table_.push();
    key_.push();
    pushArg(L, value);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return *this;
  }
  // Raw set of the value on top of the stack (popped).
  void setFromTop();

 private:
  LuaRef table_;
  LuaRef key_;
};

template <class K>
TableItem LuaRef::operator[](const K& key) const {
  return TableItem(*this, LuaRef(L_, key));
}

}  // namespace vxbind

// The names the engine's code uses.
using LuaRef = vxbind::LuaRef;
using LuaException = vxbind::LuaException;
