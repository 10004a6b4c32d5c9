#pragma once
// EngineOwned: the base of engine objects that scripts hold but the engine owns and deletes (views,
// world-space views, ...). Such an object reaches Lua as exactly one userdata for its whole life,
// and its deletion empties that userdata, so a script that kept the handle past the deletion gets
// a Lua error instead of reaching freed memory:
//   a method or property on the handle     "calling function on nil object"
//   the handle passed where one is needed  "attempting to perform get on nil userdata value"
//
//   class VXView : public vxbind::EngineOwned { ... };
//   ~VXView() { releaseLuaHandle(); ... }     // first thing, before anything that may call Lua
//
// Pushing works as for any registered class (Stack<T*>, results of bound functions, setGlobal):
// registering the class (beginClass, deriveClass) records that it derives from EngineOwned, and
// every push answers with the object's one userdata, made at the first push and kept by a
// registry reference until the object goes. The userdata carries the most
// derived class it was pushed as: pushed first as a base class and later as a derived one, it
// takes the derived class's metatable from then on (a handle a script already holds gains the
// derived members); pushed as a base class again, it keeps the derived one.
//
// Rules:
// - One Lua state per object: the first push fixes the state (coroutines of it count as the
//   same); a push into another state throws std::logic_error.
// - The handle lives in that state's registry: the object must release it (its destructor does,
//   or an earlier releaseLuaHandle()) before the state is closed, like any LuaRef.
// - A subclass whose destructor (or anything it calls) may run scripts calls releaseLuaHandle()
//   at its start: a script must not reach the object while its derived parts are being torn
//   down. EngineOwned's own destructor releases it too, for classes that never run scripts.
// - The thread that owns the Lua state is the only one that pushes or releases handles.
// - Collection of the userdata by Lua never deletes the object.

struct lua_State;

namespace vxbind {

struct ClassInfo;

class EngineOwned {
 public:
  EngineOwned(const EngineOwned&) = delete;
  EngineOwned& operator=(const EngineOwned&) = delete;

  // Empties the object's userdata (if it was ever pushed) and drops the registry reference. A
  // later push makes a new userdata.
  void releaseLuaHandle() noexcept;

  // Whether the object has a userdata in a Lua state (for tests and diagnostics).
  bool hasLuaHandle() const { return handleState_ != nullptr; }

 protected:
  EngineOwned() = default;
  ~EngineOwned() { releaseLuaHandle(); }

 private:
  friend void pushEngineOwned(lua_State* L, EngineOwned* owned, void* object, const ClassInfo& info);

  lua_State* handleState_ = nullptr;  // the main thread of the state that holds the handle
  int handleRef_ = -2;                // LUA_NOREF
};

}  // namespace vxbind
