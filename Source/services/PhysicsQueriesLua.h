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

template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&), size_t... I>
void addAll(vxbind::Class<Owner>& cls, std::index_sequence<I...>) {
  (cls.addFunction(kPhysicsQueryLuaFunctions[I].name, &entry<Owner, QueriesOf, I>), ...);
}

}  // namespace physics_query_lua_detail

// Adds the twelve functions to the class being built; returns it for further members.
template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&)>
vxbind::Class<Owner>& addPhysicsQueryFunctions(vxbind::Class<Owner>& cls) {
  physics_query_lua_detail::addAll<Owner, QueriesOf>(cls,
                                                     std::make_index_sequence<std::tuple_size_v<decltype(kPhysicsQueryLuaFunctions)>>{});
  return cls;
}
template <class Owner, PhysicsQueries* (*QueriesOf)(Owner&)>
vxbind::Class<Owner> addPhysicsQueryFunctions(vxbind::Class<Owner>&& cls) {
  addPhysicsQueryFunctions<Owner, QueriesOf>(cls);
  return std::move(cls);
}
