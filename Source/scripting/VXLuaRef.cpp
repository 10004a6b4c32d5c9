/*
 * Implements thread-checked Lua references, the traceback message handler and protected calls that
 * raise LuaException. A VXLuaRef takes a registry slot of its own for any value other than nil or
 * false, and it remembers the address of the creating thread's threadMark. It releases the slot
 * only after the thread check passes. Each call puts the handler below the function, so an error
 * value arrives with a traceback. The handler is created once per Lua state and kept in the
 * registry. On failure the stack is restored before the error text is logged and thrown.
 */
#include "scripting/VXLuaRef.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace {

// Prints the same text as a failed assert on the owner thread and flushes it so it reaches stderr
// before abort ends the process.
[[noreturn]] void threadCheckFailed(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: Assertion `std::this_thread::get_id() == threadID' failed.\n", file,
               line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int luaTracebackHandler(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;  // not a string or number: unchanged
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  // Level 2 starts the traceback below the handler's own frame.
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

namespace {
// Only its address matters: it is the registry key of the shared handler.
char kTracebackHandlerKey;

std::string errorText(lua_State* L) {
  size_t length = 0;
  // Only strings and numbers are converted to text. Any other error value, such as a table or nil,
  // gives an empty string instead of a null pointer.
  const char* s = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                      ? lua_tolstring(L, -1, &length)
                      : nullptr;
  return s ? std::string(s, length) : std::string();
}
}  // namespace

namespace vxlua_detail {

void pushTracebackHandler(lua_State* L) {
  lua_pushlightuserdata(L, &kTracebackHandlerKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  // First use in this state: creates the handler, stores it in the registry and leaves one copy on
  // the stack.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, luaTracebackHandler);
    lua_pushlightuserdata(L, &kTracebackHandlerKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
}

std::string takeCallError(lua_State* L, int top) {
  std::string text = errorText(L);
  lua_settop(L, top);
  return text;
}

}  // namespace vxlua_detail

void pcallWithTraceback(lua_State* L, int argCount) {
  // Example: a stack of 5 holding the function and 2 arguments gives functionIndex 3. The inserted
  // handler moves the function to 4, so pcall's errfunc index 3 names the handler.
  int functionIndex = lua_gettop(L) - argCount;
  vxlua_detail::pushTracebackHandler(L);
  lua_insert(L, functionIndex);
  int status = lua_pcall(L, argCount, 1, functionIndex);
  // Removing the handler moves the result, or the error value, down to the slot where the function
  // was.
  lua_remove(L, functionIndex);
  if (status != 0) {
    std::string text = "missing error";
    // Reads an error only when some value sits at or above that slot.
    if (lua_gettop(L) >= functionIndex) {
      text = errorText(L);
      lua_pop(L, 1);
    }
    throw LuaException(std::move(text));
  }
}

uint64_t luaToUniqueID(lua_State* L, int index) { return vxbind::readUniqueID(L, index); }

std::string uniqueIDToString(uint64_t id) {
  char text[24];
  // 24 bytes hold the longest text, 16 hex digits plus the terminator; for example, 255 gives
  // "ff".
  int length = std::snprintf(text, sizeof text, "%" PRIx64, id);
  return std::string(text, static_cast<size_t>(length));
}

void luaTableSetUniqueID(vxbind::TableItem item, uint64_t id) {
  vxbind::pushUniqueID(item.state(), id);
  item.setFromTop();
}

void assignIDString(LuaRef& ref, uint64_t id) {
  lua_State* L = ref.state();
  vxbind::pushUniqueID(L, id);
  ref = LuaRef::popFromStack(L);
}

VXLuaRef::VXLuaRef(LuaRef value)
    : L_(value.state()), threadID_(std::this_thread::get_id()), ownerMark_(&vxlua_detail::threadMark) {
  int type = value.type();
  // Nil keeps ref_ at LUA_REFNIL and holdsValue_ false, so no registry slot is taken.
  if (type == LUA_TNIL) return;
  // False is recorded by isFalse_ alone, so get and push can reproduce it without a slot.
  if (type == LUA_TBOOLEAN && value.isNilOrFalse()) {
    isFalse_ = true;
    ref_ = LUA_NOREF;
    return;
  }
  value.push();
  // luaL_ref pops the pushed copy into a new slot, which is why the argument's own reference can
  // be released afterwards.
  ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  holdsValue_ = true;
  value.release();
}

VXLuaRef::~VXLuaRef() {
  // Nil and false hold no registry slot, so their release never touches the Lua state and is
  // safe on any thread.
  if (!holdsValue_) return;
  checkThread();
  luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
}

void VXLuaRef::threadCheckFailed() { ::threadCheckFailed(__FILE__, __LINE__); }

LuaRef VXLuaRef::get() const {
  checkThread();
  // Tested before holdsValue_, because false also leaves holdsValue_ false and would otherwise
  // come back as nil.
  if (isFalse_) return LuaRef(L_, false);
  if (!holdsValue_) return LuaRef(L_);
  push();
  return LuaRef::popFromStack(L_);
}

LuaRef VXLuaRef::nilCall(const char* file, int line) const {
  VXLog("Trying to call nil function %s:%d", fileNameFromPath(file).c_str(), line);
  return LuaRef(L_);
}

void VXLuaRef::callFailed(const char* file, int line, int top) const {
  // The stack goes back to top, dropping the handler and error value, before logging and throwing.
  std::string text = vxlua_detail::takeCallError(L_, top);
  VXLog("Exception calling lua function %s:%d %s", fileNameFromPath(file).c_str(), line,
        text.c_str());
  throw LuaException(std::move(text));
}

LuaRef luaCallbackPropertyValue(lua_State* L, const std::unique_ptr<VXLuaRef>& held) {
  if (!held) return LuaRef(L);
  return held->get();
}

void assignLuaCallbackProperty(std::unique_ptr<VXLuaRef>& held, const LuaRef& value) {
  // Resetting first releases the old reference even when the new value is nil or false.
  held.reset();
  if (!value.isNilOrFalse()) held = std::make_unique<VXLuaRef>(value);
}

void assignLuaCallbackPropertyFromStack(std::unique_ptr<VXLuaRef>& held, lua_State* L, int index) {
  assignLuaCallbackProperty(held, LuaRef::fromStack(L, index));
}
