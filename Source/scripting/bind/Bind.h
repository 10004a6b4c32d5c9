#pragma once
// Registering engine classes and functions with a Lua state.
//
//   vxbind::getGlobalNamespace(L)
//     .beginNamespace("fileUtils")
//       .addFunction("fileExistsAtPath", &fileExistsAtPath)
//     .endNamespace()
//     .beginClass<Terrain>("Terrain")
//       .addFunction("getFaceWithID", &Terrain::getFaceWithID)   // member function
//       .addFunction("isFlat", &terrainFaceIsFlat)                // free function, first param Terrain*
//       .addProperty("levels", &Terrain::levels, false)           // read-only data member
//       .addProperty("seed", &Terrain::getSeed, &Terrain::setSeed)
//       .addStaticFunction("faceCount", &Terrain::faceCount)
//     .endClass()
//     .deriveClass<ServerTerrain, Terrain>("ServerTerrain")
//       .addFunction("addAnchor", &ServerTerrain::addAnchor)
//     .endClass();
//
// Objects reach Lua as userdata carrying the class's metatable: pointers never owned by Lua (a
// null pointer is nil), values (constructors, results by value) owned and destroyed by __gc.
// Objects that the engine deletes while scripts may still hold them derive from EngineOwned
// (EngineOwned.h): one userdata per object, emptied when the object goes.
// Methods are called with ':' (the object first). Errors raised to scripts:
//   nil receiver, or the handle of a  "calling function on nil object"
//     deleted engine-owned object
//   nil where an object is required   "attempting to perform get on nil userdata value"
//   wrong type                        "bad argument #n to 'f' (<expected> expected, got <actual>)"
//   writing a read-only or unknown    "no writable variable '<name>'"
//     property
// A C++ exception thrown by a bound function becomes a Lua error with its what() text; it never
// crosses into Lua's C frames. Reopening a class (beginClass for a class already registered in
// the state) keeps its tables and adds the new members.
//
// Include this header only where classes are registered: it holds the template machinery.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "scripting/bind/EngineOwned.h"
#include "scripting/bind/LuaRef.h"

namespace vxbind {

// ---- The C-function boundary (Bind.cpp) ----

// Runs `body` and turns a C++ exception into a Lua error. Lua errors raised inside pass through.
int callProtected(lua_State* L, lua_CFunction body);

template <lua_CFunction Body>
int protectedEntry(lua_State* L) {
  return callProtected(L, Body);
}

namespace detail {

// Class tables (Bind.cpp). Each returns with nothing left on the stack.
void openClass(lua_State* L, const LuaRef& ns, const char* name, ClassInfo& info,
               const ClassInfo* parent, LuaRef& metatable, LuaRef& statics);
void addMethod(const LuaRef& metatable, const char* name);     // function on top, popped
void addGetter(const LuaRef& metatable, const char* name);     // function on top, popped
void addSetter(const LuaRef& metatable, const char* name);     // function on top, popped
void setConstructor(const LuaRef& statics);                    // function on top, popped
// Records the base class once per process (threads may register the same classes at once).
void setClassParent(ClassInfo& info, const ClassInfo& parent, void* (*toParent)(void*));
// Records that the class derives from EngineOwned.
void setEngineOwned(ClassInfo& info, EngineOwned* (*toEngineOwned)(void*));

// A property getter that the class's __index runs itself, without a Lua call: `push` reads the
// object at index 1 and pushes the value; `payload` holds what it reads (a member pointer).
// `pushFrom`, where set, pushes the value of an object the caller has checked already (a pointer
// to the getter's own class) and cannot throw. For the commonest numbers `kind` names the member's
// type and `offset` its place in the object, so that the caller can read and push it itself.
enum class PlainKind : uint8_t { kOther, kDouble, kFloat, kInt32, kUInt32, kBool };
struct DirectGetter {
  void (*push)(lua_State* L, const void* payload);
  void (*pushFrom)(lua_State* L, const void* object, const void* payload);
  ptrdiff_t offset;
  PlainKind kind;
  alignas(std::max_align_t) unsigned char payload[16];
};
// Pushes a userdata DirectGetter for `push` and `pushFrom` (may be null; `kind` and `offset` as
// above) with a copy of `payload`.
void pushDirectGetter(lua_State* L, void (*push)(lua_State*, const void*),
                      void (*pushFrom)(lua_State*, const void*, const void*), PlainKind kind, ptrdiff_t offset,
                      const void* payload, size_t size);

// Pushes a closure of `entry` holding a copy of `payload` as its upvalue.
template <class P>
void pushClosure(lua_State* L, lua_CFunction entry, const P& payload) {
  static_assert(std::is_trivially_copyable_v<P>);
  void* storage = lua_newuserdata(L, sizeof(P));
  std::memcpy(storage, &payload, sizeof(P));
  lua_pushcclosure(L, entry, 1);
}

template <class P>
P upvalue(lua_State* L) {
  P payload;
  std::memcpy(&payload, lua_touserdata(L, lua_upvalueindex(1)), sizeof(P));
  return payload;
}

template <class R, class... A, class F, size_t... I>
int invoke(lua_State* L, int first, F&& f, std::index_sequence<I...>) {
  // Braced initialisation reads the arguments left to right, so the first bad one is reported.
  std::tuple<decltype(getArg<A>(L, 0))...> args{getArg<A>(L, first + static_cast<int>(I))...};
  if constexpr (std::is_void_v<R>) {
    f(std::forward<decltype(getArg<A>(L, 0))>(std::get<I>(args))...);
    return 0;
  } else {
    decltype(auto) result = f(std::forward<decltype(getArg<A>(L, 0))>(std::get<I>(args))...);
    pushResult<R>(L, std::forward<decltype(result)>(result));
    return 1;
  }
}

// Signatures of member function pointers.
template <class MF>
struct Member;
template <class R, class C, class... A>
struct Member<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class C, class... A>
struct Member<R (C::*)(A...) const> : Member<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Member<R (C::*)(A...) noexcept> : Member<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Member<R (C::*)(A...) const noexcept> : Member<R (C::*)(A...)> {};

// Calls a member function pointer on the receiver at index 1, arguments from index 2.
template <class T, class MF, class R, class... A>
int runMethod(lua_State* L) {
  MF mf = upvalue<MF>(L);
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  return invoke<R, A...>(
      L, 2, [&](auto&&... a) -> decltype(auto) { return (self->*mf)(std::forward<decltype(a)>(a)...); },
      std::index_sequence_for<A...>{});
}
template <class T, class MF, class R, class... A>
void pushMethod(lua_State* L, MF mf, std::tuple<A...>*) {
  pushClosure(L, &protectedEntry<&runMethod<T, MF, R, A...>>, mf);
}

// A member function written against the raw Lua API: int (T::*)(lua_State*).
template <class T, class MF>
int runRawMethod(lua_State* L) {
  MF mf = upvalue<MF>(L);
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  return (self->*mf)(L);
}

// A free function used as a method: its first parameter is the receiver (T*, const T*, T&).
template <class T, class R, class Self, class... A>
int runFreeMethod(lua_State* L) {
  using F = R (*)(Self, A...);
  F fn = upvalue<F>(L);
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  return invoke<R, A...>(
      L, 2,
      [&](auto&&... a) -> decltype(auto) {
        if constexpr (std::is_pointer_v<Self>) return fn(self, std::forward<decltype(a)>(a)...);
        else return fn(*self, std::forward<decltype(a)>(a)...);
      },
      std::index_sequence_for<A...>{});
}

// A function written against the raw Lua API, run inside the C-function boundary.
inline int runRawFunction(lua_State* L) { return upvalue<lua_CFunction>(L)(L); }

// A free function, arguments from index `First`.
template <int First, class R, class... A>
int runFunction(lua_State* L) {
  using F = R (*)(A...);
  F fn = upvalue<F>(L);
  return invoke<R, A...>(
      L, First, [&](auto&&... a) -> decltype(auto) { return fn(std::forward<decltype(a)>(a)...); },
      std::index_sequence_for<A...>{});
}

// Data member read and write.
template <class T, class V>
int runDataGet(lua_State* L) {
  auto member = upvalue<V T::*>(L);
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  pushResult<const V&>(L, self->*member);
  return 1;
}
template <class T, class V>
void pushDataMember(lua_State* L, const void* payload) {
  V T::*member;
  std::memcpy(&member, payload, sizeof(member));
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  pushResult<const V&>(L, self->*member);
}
// Numbers, booleans and enums: their pushes raise no C++ exception.
template <class V>
inline constexpr bool kPushesPlainly = std::is_arithmetic_v<V> || std::is_enum_v<V>;
template <class T, class V>
void pushDataMemberOf(lua_State* L, const void* object, const void* payload) {
  V T::*member;
  std::memcpy(&member, payload, sizeof(member));
  pushResult<const V&>(L, static_cast<const T*>(object)->*member);
}
template <class V>
constexpr PlainKind plainKindOf() {
  if constexpr (std::is_same_v<V, double>) return PlainKind::kDouble;
  else if constexpr (std::is_same_v<V, float>) return PlainKind::kFloat;
  else if constexpr (std::is_same_v<V, int32_t>) return PlainKind::kInt32;
  else if constexpr (std::is_same_v<V, uint32_t>) return PlainKind::kUInt32;
  else if constexpr (std::is_same_v<V, bool>) return PlainKind::kBool;
  else return PlainKind::kOther;
}
// A data member pointer's byte offset in its class: on this platform's C++ ABI (Itanium) the
// pointer is that offset, held as a ptrdiff_t.
template <class T, class V>
ptrdiff_t memberOffset(V T::*member) {
  static_assert(sizeof(member) == sizeof(ptrdiff_t), "a data member pointer is its offset");
  ptrdiff_t offset;
  std::memcpy(&offset, &member, sizeof(offset));
  return offset;
}
template <class T, class V>
int runDataSet(lua_State* L) {
  auto member = upvalue<V T::*>(L);
  T* self = static_cast<T*>(getSelf(L, classInfo<T>()));
  self->*member = getArg<V>(L, 2);
  return 0;
}

template <class T, class... A, size_t... I>
int constructWith(lua_State* L, std::index_sequence<I...>) {
  // Arguments are read before the userdata is pushed so that an argument error leaves nothing.
  std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...> args{
      getArg<A>(L, 2 + static_cast<int>(I))...};
  void* storage = pushValueStorage(L, classInfo<T>(), sizeof(T), alignof(T));
  new (storage) T(std::get<I>(args)...);
  setValueDestructor(L, -1, [](void* p) { static_cast<T*>(p)->~T(); });
  return 1;
}
template <class T, class... A>
int runConstruct(lua_State* L) {
  return constructWith<T, A...>(L, std::index_sequence_for<A...>{});
}

template <class F>
struct FreeSig;
template <class R, class... A>
struct FreeSig<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FreeSig<R (*)(A...) noexcept> : FreeSig<R (*)(A...)> {};

template <class T, class S>
inline constexpr bool kIsReceiver =
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<S>>>, T> &&
    (std::is_pointer_v<S> || std::is_lvalue_reference_v<S>);

}  // namespace detail

template <class T>
class Class;

class Namespace {
 public:
  Namespace(lua_State* L, LuaRef table, std::shared_ptr<Namespace> parent)
      : L_(L), table_(std::move(table)), parent_(std::move(parent)) {}

  lua_State* state() const { return L_; }
  const LuaRef& table() const { return table_; }

  // Opens (or creates) the table `name` in this namespace.
  Namespace beginNamespace(const char* name);
  Namespace endNamespace() const;

  template <class F>
  Namespace& addFunction(const char* name, F fn) {
    using Sig = detail::FreeSig<decltype(+fn)>;
    pushFree(+fn, static_cast<typename Sig::Args*>(nullptr));
    setField(name);
    return *this;
  }
  // A function written against the raw Lua API (its C++ exceptions become Lua errors).
  Namespace& addCFunction(const char* name, lua_CFunction fn);

  template <class T>
  Class<T> beginClass(const char* name);
  template <class T, class Base>
  Class<T> deriveClass(const char* name);

 private:
  template <class R, class... A>
  void pushFree(R (*fn)(A...), std::tuple<A...>*) {
    detail::pushClosure(L_, &protectedEntry<&detail::runFunction<1, R, A...>>, fn);
  }
  void setField(const char* name);  // value on top, popped

  lua_State* L_;
  LuaRef table_;
  std::shared_ptr<Namespace> parent_;
};

Namespace getGlobalNamespace(lua_State* L);

template <class T>
class Class {
 public:
  Class(Namespace ns, const char* name, const ClassInfo* parent) : ns_(std::move(ns)),
        metatable_(ns_.state()), statics_(ns_.state()) {
    if constexpr (std::is_base_of_v<EngineOwned, T>) {
      detail::setEngineOwned(classInfo<T>(),
                             [](void* p) -> EngineOwned* { return static_cast<EngineOwned*>(static_cast<T*>(p)); });
    }
    detail::openClass(ns_.state(), ns_.table(), name, classInfo<T>(), parent, metatable_, statics_);
  }

  // A member function, a free function whose first parameter is the object (T*, T&), or a
  // function written against the raw Lua API (int (T::*)(lua_State*) or lua_CFunction, the
  // object at index 1). The same kinds serve as property getters and setters (a raw getter
  // pushes the value; a raw setter finds it at index 2).
  template <class F>
  Class& addFunction(const char* name, F fn) {
    pushFunction(fn);
    detail::addMethod(metatable_, name);
    return *this;
  }

  // A data member, writable unless `writable` is false.
  template <class V>
  requires(!std::is_function_v<V>)
  Class& addProperty(const char* name, V T::*member, bool writable = true) {
    lua_State* L = ns_.state();
    static_assert(sizeof(member) <= sizeof(detail::DirectGetter::payload));
    void (*pushFrom)(lua_State*, const void*, const void*) = nullptr;
    if constexpr (detail::kPushesPlainly<V>) pushFrom = &detail::pushDataMemberOf<T, V>;
    detail::pushDirectGetter(L, &detail::pushDataMember<T, V>, pushFrom, detail::plainKindOf<V>(),
                             detail::memberOffset(member), &member, sizeof(member));
    detail::addGetter(metatable_, name);
    if (writable) {
      detail::pushClosure(L, &protectedEntry<&detail::runDataSet<T, V>>, member);
      detail::addSetter(metatable_, name);
    }
    return *this;
  }

  // A read-only property: a const member function, or a free function taking the object.
  template <class G>
  requires(!std::is_member_object_pointer_v<G>)
  Class& addProperty(const char* name, G getter) {
    pushFunction(getter);
    detail::addGetter(metatable_, name);
    return *this;
  }

  // A read-write property: getter as above, setter a member function taking the value or a free
  // function taking (object, value).
  template <class G, class S>
  requires(!std::is_same_v<S, bool>)
  Class& addProperty(const char* name, G getter, S setter) {
    pushFunction(getter);
    detail::addGetter(metatable_, name);
    pushFunction(setter);
    detail::addSetter(metatable_, name);
    return *this;
  }

  template <class F>
  Class& addStaticFunction(const char* name, F fn) {
    using Sig = detail::FreeSig<decltype(+fn)>;
    pushStatic(+fn, static_cast<typename Sig::Args*>(nullptr));
    LuaRef f = LuaRef::popFromStack(ns_.state());
    statics_[name] = f;
    return *this;
  }

  // Lets scripts create owned objects by calling the class table: Name(args...).
  template <class... A>
  Class& addConstructor() {
    lua_CFunction entry = &protectedEntry<&detail::runConstruct<T, A...>>;
    lua_pushcfunction(ns_.state(), entry);
    detail::setConstructor(statics_);
    return *this;
  }

  Namespace endClass() { return ns_; }

 private:
  template <class F>
  void pushFunction(F fn) {
    lua_State* L = ns_.state();
    if constexpr (std::is_member_function_pointer_v<F>) {
      if constexpr (std::is_same_v<F, int (T::*)(lua_State*)>) {
        detail::pushClosure(L, &protectedEntry<&detail::runRawMethod<T, F>>, fn);
      } else {
        using M = detail::Member<F>;
        detail::pushMethod<T, F, typename M::Result>(L, fn, static_cast<typename M::Args*>(nullptr));
      }
    } else if constexpr (std::is_convertible_v<F, lua_CFunction>) {
      detail::pushClosure(L, &protectedEntry<&detail::runRawFunction>, static_cast<lua_CFunction>(fn));
    } else {
      pushFreeMethod(+fn);
    }
  }
  template <class R, class Self, class... A>
  void pushFreeMethod(R (*fn)(Self, A...)) {
    static_assert(detail::kIsReceiver<T, Self>,
                  "a free function bound as a method takes the object (T* or T&) first");
    detail::pushClosure(ns_.state(), &protectedEntry<&detail::runFreeMethod<T, R, Self, A...>>, fn);
  }
  template <class R, class... A>
  void pushStatic(R (*fn)(A...), std::tuple<A...>*) {
    detail::pushClosure(ns_.state(), &protectedEntry<&detail::runFunction<1, R, A...>>, fn);
  }

  Namespace ns_;
  LuaRef metatable_;
  LuaRef statics_;
};

template <class T>
Class<T> Namespace::beginClass(const char* name) {
  return Class<T>(*this, name, nullptr);
}

template <class T, class Base>
Class<T> Namespace::deriveClass(const char* name) {
  static_assert(std::is_base_of_v<Base, T>);
  detail::setClassParent(classInfo<T>(), classInfo<Base>(),
                         [](void* p) -> void* { return static_cast<Base*>(static_cast<T*>(p)); });
  return Class<T>(*this, name, &classInfo<Base>());
}

// Sets a global to a value (an object pointer, a LuaRef, a number...).
template <class V>
void setGlobal(lua_State* L, const char* name, const V& value) {
  pushArg(L, value);
  lua_setglobal(L, name);
}

}  // namespace vxbind
