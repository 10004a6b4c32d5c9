#pragma once
// The physics queries as functions of a script class: "getMainThreadTerrainAltitude", "rayTest",
// "boxTest", "modelTest", "startMultiModelTest", "multiModelTest", "objectCentersRadiusTest",
// "retrieveTrianglesWithinRadius", "doSlopeCheckForBuildModel", "getVertsAffectedByBuildModel",
// "objectIsLoaded" and "setObjectTypesForMainThreadPhysicsSet". The world scene adds them to its
// class "World", whose objects lead to their queries:
//
//   PhysicsQueries* queriesOfWorld(World& world) { return world.physicsQueries.get(); }
//   addPhysicsQueryFunctions<World, &queriesOfWorld>(vxbind::getGlobalNamespace(L).beginClass<World>("World"));
//
// Arguments and results are listed with each adapter in PhysicsQueriesLua.cpp. Vectors and
// matrices are the scripts' vec3 and mat3 values, identifiers lower-case hexadecimal text, set
// indices integers or nil; a wrong argument raises a Lua argument error. Include this header only
// where the class is registered: it holds the binding layer's templates.
//
// Main thread only.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "scripting/bind/Bind.h"
#include "services/PhysicsQueries.h"

// One script function: its name and its adapter, which reads its arguments from index 2 on.
struct PhysicsQueryLuaFunction {
  const char* name;
  int (*run)(lua_State* L, PhysicsQueries& queries);
};
extern const std::array<PhysicsQueryLuaFunction, 12> kPhysicsQueryLuaFunctions;

namespace physics_query_lua_detail {

template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&), size_t I>
int entry(lua_State* L) {
  Owner* owner = static_cast<Owner*>(vxbind::getSelf(L, vxbind::classInfo<Owner>()));
  PhysicsQueries* queries = QueriesOf(*owner);
  if (!queries) throw std::runtime_error("the world has no physics queries");
  return kPhysicsQueryLuaFunctions[I].run(L, *queries);
}

}  // namespace physics_query_lua_detail

// Adds the functions [First, Last) of the list, for a class that interleaves them with members of
// its own; returns it for further members.
template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&), size_t First, size_t Last>
vxbind::Class<Owner>& addPhysicsQueryFunctionRange(vxbind::Class<Owner>& cls) {
  static_assert(First <= Last && Last <= std::tuple_size_v<decltype(kPhysicsQueryLuaFunctions)>);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (cls.addFunction(kPhysicsQueryLuaFunctions[First + I].name,
                     &physics_query_lua_detail::entry<Owner, QueriesOf, First + I>),
     ...);
  }(std::make_index_sequence<Last - First>{});
  return cls;
}
// Where "setObjectTypesForMainThreadPhysicsSet", the last of the list, stands.
inline constexpr size_t kPhysicsSetFunctionIndex = 11;

// Adds the twelve functions to the class being built; returns it for further members.
template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&)>
vxbind::Class<Owner>& addPhysicsQueryFunctions(vxbind::Class<Owner>& cls) {
  return addPhysicsQueryFunctionRange<Owner, QueriesOf, 0, std::tuple_size_v<decltype(kPhysicsQueryLuaFunctions)>>(cls);
}
template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&)>
vxbind::Class<Owner> addPhysicsQueryFunctions(vxbind::Class<Owner>&& cls) {
  addPhysicsQueryFunctions<Owner, QueriesOf>(cls);
  return std::move(cls);
}
