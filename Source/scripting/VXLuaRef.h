#pragma once
// Thread-checked references to Lua values, protected calls with a traceback, and the conversions
// of 64-bit identifiers.
//
// A VXLuaRef holds one Lua value (usually a function) for as long as an engine object needs it.
// It belongs to the thread that made it: every use from another thread stops the process. Calls
// go through pcallWithTraceback, so a script error arrives as a LuaException whose text carries
// a Lua traceback.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <thread>

#include "scripting/bind/LuaRef.h"

// Calls the function on the stack (below its `argCount` arguments) with exactly one result under
// luaTracebackHandler. On success the result is on top of the stack (nil when the function
// returned nothing). On failure the error value is popped and thrown as LuaException (its text
// is empty when the error value is not a string or number; "missing error" when there is none).
void pcallWithTraceback(lua_State* L, int argCount);
// Message handler: a string (or number) message gets debug.traceback(message, 2) when the global
// debug.traceback exists; any other value is returned unchanged.
int luaTracebackHandler(lua_State* L);

namespace vxlua_detail {
// One byte per thread. Its address tells the live threads apart as their ids do, and reading it
// takes no call, so the thread checks on every use of a reference cost next to nothing.
inline constinit thread_local char threadMark = 0;
// Pushes the traceback handler shared by every call in L's Lua state.
void pushTracebackHandler(lua_State* L);
// After a failed lua_pcall: the error value's text (empty when it is not a string or number),
// with the stack set back to `top`.
std::string takeCallError(lua_State* L, int top);
}  // namespace vxlua_detail

// The identifier at `index`: its text (a number reads as its decimal text) converted from its
// first 16 characters as unsigned hexadecimal (leading space, a sign and "0x" allowed; stops at
// the first non-digit). A value that is neither string nor number raises a Lua argument error
// (as a vxbind::LuaArgError); text that starts with no digit throws std::invalid_argument.
uint64_t luaToUniqueID(lua_State* L, int index);
// "%llx" of the identifier: lower-case, no leading zeros, "0" for zero.
std::string uniqueIDToString(uint64_t id);
// table[key] = the identifier's text (raw set).
void luaTableSetUniqueID(vxbind::TableItem item, uint64_t id);
// Makes a plain reference refer to the identifier's text. No thread check.
void assignIDString(LuaRef& ref, uint64_t id);

class VXLuaRef {
 public:
  // Takes its own reference to the value on the calling thread, which becomes the owner; the
  // argument's reference is released.
  explicit VXLuaRef(LuaRef value);
  // Checks the owner first unless the value is nil or false.
  ~VXLuaRef();
  VXLuaRef(const VXLuaRef&) = delete;
  VXLuaRef& operator=(const VXLuaRef&) = delete;

  // Stops the process (the assertion "std::this_thread::get_id() == threadID") when the calling
  // thread is not the owner.
  void checkThread() const {
    if (&vxlua_detail::threadMark != ownerMark_) threadCheckFailed();
  }

  // Forgets the referenced value without touching Lua, so that the reference can be destroyed on
  // any thread or after its Lua state was closed: a callback that belongs to another thread's
  // state, or to a state that is gone, is dropped this way and never released. The registry slot
  // stays taken until its state closes. Afterwards the reference holds nil. Any thread.
  void abandon() {
    holdsValue_ = false;
    isFalse_ = false;
    ref_ = LUA_NOREF;
  }

  // The value (thread-checked).
  LuaRef get() const;
  // Pushes the value onto L (thread-checked); L may be any thread of the same Lua state.
  void push(lua_State* L) const {
    checkThread();
    if (isFalse_) lua_pushboolean(L, 0);
    else lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
  }
  void push() const { push(L_); }

  lua_State* state() const { return L_; }
  // The registry slot; -1 when the reference holds nil. False is held without a slot.
  int registryRef() const { return ref_; }
  bool isNilOrFalse() const { return !holdsValue_; }
  std::thread::id ownerThread() const { return threadID_; }

  // Calls the referenced function with the arguments (no module argument) and returns its first
  // result. A nil or false value logs "Trying to call nil function %s:%d" and returns nil; a
  // script error logs "Exception calling lua function %s:%d %s" and is rethrown. The plain form
  // reports this header's own location; use VXLuaRefCall(ref, args...) to report the caller's.
  template <class... A>
  LuaRef call(const A&... args) {
    return callAt(__FILE__, __LINE__, args...);
  }
  template <class... A>
  LuaRef callAt(const char* file, int line, const A&... args) {
    checkThread();
    if (!holdsValue_) return nilCall(file, line);
    int top = lua_gettop(L_);
    try {
      vxlua_detail::pushTracebackHandler(L_);
      push();
      (vxbind::pushArg(L_, args), ...);
    } catch (...) {
      lua_settop(L_, top);
      throw;
    }
    return finishCall(file, line, static_cast<int>(sizeof...(A)), top);
  }

  // Calls the referenced function with the object id as its one argument, as lower-case
  // hexadecimal text ("%llx"), and returns its first result: the form of the object hooks that
  // answer for one object. Nil or false logs "Trying to call nil function %s:%d" with the call
  // site's file and line and returns nil; a script error is logged and rethrown as by call.
  LuaRef callWithObjectID(uint64_t objectID,
                          std::source_location where = std::source_location::current()) {
    return callAt(where.file_name(), static_cast<int>(where.line()), objectID);
  }

 private:
  [[noreturn]] static void threadCheckFailed();
  LuaRef nilCall(const char* file, int line) const;
  // The handler (at top + 1), the function and its arguments are on the stack: calls with one
  // result and returns it, leaving the stack at `top` (also when the script error is thrown).
  LuaRef finishCall(const char* file, int line, int argCount, int top) const {
    if (lua_pcall(L_, argCount, 1, top + 1) != 0) callFailed(file, line, top);
    return LuaRef::takeResult(L_, top);
  }
  [[noreturn]] void callFailed(const char* file, int line, int top) const;

  lua_State* L_;
  int ref_ = LUA_REFNIL;
  std::thread::id threadID_;
  const char* ownerMark_;  // the owner's vxlua_detail::threadMark
  bool holdsValue_ = false;  // neither nil nor false
  bool isFalse_ = false;
};

#define VXLuaRefCall(ref, ...) (ref).callAt(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Script callback properties backed by an owned VXLuaRef (or none). Bound with
//   .addProperty("onClick", &LuaCallbackProperty<View, &View::clickFunction>::get,
//                           &LuaCallbackProperty<View, &View::clickFunction>::set)
template <class T, std::unique_ptr<VXLuaRef> T::*Member>
struct LuaCallbackProperty {
  static int get(lua_State* L) {
    T* self = static_cast<T*>(vxbind::getSelf(L, vxbind::classInfo<T>()));
    const std::unique_ptr<VXLuaRef>& held = self->*Member;
    if (held) held->push(L);
    else lua_pushnil(L);
    return 1;
  }
  static int set(lua_State* L) {
    T* self = static_cast<T*>(vxbind::getSelf(L, vxbind::classInfo<T>()));
    assignLuaCallbackPropertyFromStack(self->*Member, L, 2);
    return 0;
  }
};
void assignLuaCallbackPropertyFromStack(std::unique_ptr<VXLuaRef>& held, lua_State* L, int index);

// Reading: nil when there is no callback, otherwise the held value (thread-checked).
LuaRef luaCallbackPropertyValue(lua_State* L, const std::unique_ptr<VXLuaRef>& held);
// Assigning: drops the held reference; a value other than nil or false becomes the new one.
void assignLuaCallbackProperty(std::unique_ptr<VXLuaRef>& held, const LuaRef& value);
