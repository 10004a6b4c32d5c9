#pragma once
// Conversions between C++ values and the Lua stack, used by the binding layer, by LuaRef and by
// the engine's calls into scripts.
//
//   Stack<T>::push(L, value)   pushes a value
//   Stack<T>::get(L, index)    reads an argument; a wrong type throws LuaArgError, which the
//                              binding layer's C-function boundary turns into a Lua error
//
// Conventions:
//   bool, integers, enums, float, double   Lua booleans and numbers (unsigned values never
//                                          turn negative)
//   uint64_t                               a 64-bit identifier: lower-case hexadecimal text
//                                          ("%llx"); read back from the first 16 characters
//                                          of a string (or of a number's decimal text).
//                                          Bind counts and sizes as int, uint32_t or double.
//   std::string, const char*               Lua strings of exactly their bytes (a null
//                                          const char* pushes nil)
//   LuaRef                                 the referenced value
//   glm::dvec2/3/4, glm::dmat3             the scripts' vector and matrix values (see
//                                          scripting/LuaVectors.h)
//   T* of a registered class               a userdata that does not own the object; a null
//                                          pointer pushes nil and nil reads as nullptr (an
//                                          EngineOwned object always pushes its one userdata,
//                                          see EngineOwned.h)
//   T of a registered class                by value: a userdata owning a copy (destroyed by
//                                          __gc); as an argument, nil is an error

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <glm/fwd.hpp>
#include <lua.hpp>

namespace vxbind {

class LuaRef;

// A bad argument. `arg` is the argument's stack position (0 when the message stands alone).
class LuaArgError : public std::runtime_error {
 public:
  LuaArgError(int arg, const std::string& message) : std::runtime_error(message), arg_(arg) {}
  int arg() const { return arg_; }

 private:
  int arg_;
};

class EngineOwned;

// What the binding layer knows about a C++ class: the Lua name it was first registered under;
// for a derived class, its base and the pointer conversion to it; for a class derived from
// EngineOwned, the conversion to that base (set at registration, where the class is complete, so
// that pushing works through incomplete types too).
struct ClassInfo {
  const char* name = nullptr;
  const ClassInfo* parent = nullptr;
  void* (*toParent)(void*) = nullptr;
  EngineOwned* (*toEngineOwned)(void*) = nullptr;
};

template <class T>
ClassInfo& classInfo() {
  static ClassInfo info;
  return info;
}

// ---- Non-template helpers (Bind.cpp) ----

// Pushes a non-owning userdata for `object` (nil for null); for an engine-owned class, the
// object's one userdata (EngineOwned.h). The class must be registered in L.
void pushObject(lua_State* L, void* object, const ClassInfo& info);
// Pushes a userdata with room for an owned value of `size` bytes and returns the storage. The
// caller constructs the value there, then calls setValueDestructor on the returned storage.
void* pushValueStorage(lua_State* L, const ClassInfo& info, size_t size, size_t align);
void setValueDestructor(lua_State* L, int index, void (*destroy)(void*));
// The object at `index` as a pointer to the class `wanted` (following base classes). Nil gives
// nullptr when `allowNil`, otherwise the error "attempting to perform get on nil userdata value";
// any other value raises "%s expected, got %s".
void* getObject(lua_State* L, int index, const ClassInfo& wanted, bool allowNil);
// The receiver of a method: nil, or the emptied handle of a deleted engine-owned object, raises
// "calling function on nil object".
void* getSelf(lua_State* L, const ClassInfo& wanted);

[[noreturn]] void throwTypeError(lua_State* L, int index, const char* expected);
// Lua's name for the value's type, or the class name of a bound object.
const char* typeNameAt(lua_State* L, int index);

// The main thread of L's Lua state (L itself unless L is a coroutine's state).
lua_State* mainThreadOf(lua_State* L);

uint64_t readUniqueID(lua_State* L, int index);
void pushUniqueID(lua_State* L, uint64_t id);

// ---- Stack ----

template <class T, class Enable = void>
struct Stack {
  // Any other class type: a registered class, passed by value.
  static_assert(std::is_class_v<T>, "no Lua conversion for this type");
  static constexpr bool isBoundClass = true;
  static void push(lua_State* L, const T& value) {
    void* storage = pushValueStorage(L, classInfo<T>(), sizeof(T), alignof(T));
    new (storage) T(value);
    setValueDestructor(L, -1, [](void* p) { static_cast<T*>(p)->~T(); });
  }
  static T& get(lua_State* L, int index) {
    return *static_cast<T*>(getObject(L, index, classInfo<T>(), false));
  }
};

template <class T>
struct Stack<T*, std::enable_if_t<std::is_class_v<T>>> {
  using U = std::remove_cv_t<T>;
  static void push(lua_State* L, T* object) {
    pushObject(L, const_cast<U*>(object), classInfo<U>());
  }
  static T* get(lua_State* L, int index) {
    return static_cast<U*>(getObject(L, index, classInfo<U>(), true));
  }
};

template <>
struct Stack<bool> {
  static void push(lua_State* L, bool v) { lua_pushboolean(L, v ? 1 : 0); }
  static bool get(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
};

template <class T>
inline constexpr bool kIsUniqueID =
    (std::is_same_v<T, unsigned long> && sizeof(unsigned long) == 8) ||
    std::is_same_v<T, unsigned long long>;

template <class T>
struct Stack<T, std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>) &&
                                 !std::is_same_v<T, bool> && !kIsUniqueID<T>>> {
  static void push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
  static T get(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) throwTypeError(L, index, "number");
    lua_Number n = lua_tonumber(L, index);
    // Out-of-range and NaN values are clamped by way of int64 instead of being undefined.
    if (!(n == n)) n = 0;
    if (n >= 9.2233720368547758e18) n = 9.2233720368547748e18;
    if (n <= -9.2233720368547758e18) n = -9.2233720368547748e18;
    return static_cast<T>(static_cast<int64_t>(n));
  }
};

template <class T>
struct Stack<T, std::enable_if_t<kIsUniqueID<T>>> {
  static void push(lua_State* L, T id) { pushUniqueID(L, static_cast<uint64_t>(id)); }
  static T get(lua_State* L, int index) { return static_cast<T>(readUniqueID(L, index)); }
};

template <class T>
struct Stack<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
  static T get(lua_State* L, int index) {
    if (!lua_isnumber(L, index)) throwTypeError(L, index, "number");
    return static_cast<T>(lua_tonumber(L, index));
  }
};

template <>
struct Stack<std::string> {
  static void push(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }
  static std::string get(lua_State* L, int index) {
    size_t len = 0;
    const char* s = lua_isstring(L, index) ? lua_tolstring(L, index, &len) : nullptr;
    if (!s) throwTypeError(L, index, "string");
    return std::string(s, len);
  }
};

template <>
struct Stack<std::string_view> {
  static void push(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }
  // The view is valid while the value stays on the stack (as an argument does).
  static std::string_view get(lua_State* L, int index) {
    size_t len = 0;
    const char* s = lua_isstring(L, index) ? lua_tolstring(L, index, &len) : nullptr;
    if (!s) throwTypeError(L, index, "string");
    return std::string_view(s, len);
  }
};

template <>
struct Stack<const char*> {
  static void push(lua_State* L, const char* s) {
    if (s) lua_pushstring(L, s);
    else lua_pushnil(L);
  }
  // Nil reads as nullptr; the text is valid while the value stays on the stack.
  static const char* get(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return nullptr;
    const char* s = lua_isstring(L, index) ? lua_tostring(L, index) : nullptr;
    if (!s) throwTypeError(L, index, "string");
    return s;
  }
};
template <>
struct Stack<char*> : Stack<const char*> {};

// Raw memory crosses as a light userdata.
template <>
struct Stack<void*> {
  static void push(lua_State* L, void* p) { lua_pushlightuserdata(L, p); }
  static void* get(lua_State* L, int index) {
    if (!lua_islightuserdata(L, index) && !lua_isuserdata(L, index)) {
      throwTypeError(L, index, "userdata");
    }
    return lua_touserdata(L, index);
  }
};

template <>
struct Stack<LuaRef> {
  static void push(lua_State* L, const LuaRef& ref);
  static LuaRef get(lua_State* L, int index);
};

// Vectors and matrices go through the environment's "p2vec*" helpers (LuaVectors.cpp).
template <>
struct Stack<glm::dvec2> {
  static void push(lua_State* L, const glm::dvec2& v);
  static glm::dvec2 get(lua_State* L, int index);
};
template <>
struct Stack<glm::dvec3> {
  static void push(lua_State* L, const glm::dvec3& v);
  static glm::dvec3 get(lua_State* L, int index);
};
template <>
struct Stack<glm::dvec4> {
  static void push(lua_State* L, const glm::dvec4& v);
  static glm::dvec4 get(lua_State* L, int index);
};
template <>
struct Stack<glm::dmat3> {
  static void push(lua_State* L, const glm::dmat3& v);
  static glm::dmat3 get(lua_State* L, int index);
};

// ---- Argument and result helpers ----

template <class T>
using StackFor = Stack<std::remove_cv_t<std::remove_reference_t<T>>>;

template <class T, class = void>
struct IsBoundClass : std::false_type {};
template <class T>
struct IsBoundClass<T, std::enable_if_t<Stack<T>::isBoundClass>> : std::true_type {};

// Reads parameter type P from the stack.
template <class P>
decltype(auto) getArg(lua_State* L, int index) {
  return StackFor<P>::get(L, index);
}

// Pushes a value of the declared type R. A reference to a bound class pushes a non-owning
// userdata (the object is not copied).
template <class R, class V>
void pushResult(lua_State* L, V&& value) {
  using D = std::remove_cv_t<std::remove_reference_t<R>>;
  if constexpr (std::is_lvalue_reference_v<R> && IsBoundClass<D>::value) {
    Stack<D*>::push(L, &value);
  } else {
    Stack<D>::push(L, value);
  }
}

// Pushes an argument of an engine call into Lua (arrays of char become strings).
template <class V>
void pushArg(lua_State* L, const V& value) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, char*>) {
    Stack<const char*>::push(L, value);
  } else {
    Stack<D>::push(L, value);
  }
}

// Arguments whose push is a single lua_push* of a plain value, which cannot throw: a call whose
// arguments are all of these never has to undo a half-pushed argument list.
template <class V>
inline constexpr bool kPushCannotThrow = [] {
  using D = std::decay_t<V>;
  return std::is_arithmetic_v<D> || std::is_enum_v<D> || std::is_same_v<D, const char*> ||
         std::is_same_v<D, char*> || std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
         std::is_same_v<D, void*>;
}();

}  // namespace vxbind
