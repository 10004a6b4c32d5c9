#pragma once
// LuaRef: a registry reference to one Lua value, copyable, with no thread check (the engine's
// thread-checked holder is VXLuaRef). LuaException: a script error that reached the engine.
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
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  LuaRef(const LuaRef& other);
  LuaRef(LuaRef&& other) noexcept : L_(other.L_), ref_(other.ref_) { other.ref_ = LUA_REFNIL; }
  LuaRef& operator=(const LuaRef& other);
  LuaRef& operator=(LuaRef&& other) noexcept;
  ~LuaRef();

  // A reference to the value at `index` (the stack is unchanged).
  static LuaRef fromStack(lua_State* L, int index);
  // Takes the value on top of the stack, popping it.
  static LuaRef popFromStack(lua_State* L);
  static LuaRef getGlobal(lua_State* L, const char* name);
  static LuaRef newTable(lua_State* L);

  lua_State* state() const { return L_; }
  // The registry slot; LUA_REFNIL (-1) for nil.
  int registryRef() const { return ref_; }

  void push() const { lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_); }
  void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); }

  int type() const;
  bool isNil() const { return ref_ == LUA_REFNIL; }
  bool isNilOrFalse() const;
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
  lua_State* L_;
  int ref_ = LUA_REFNIL;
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
