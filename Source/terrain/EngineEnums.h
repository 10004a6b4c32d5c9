#pragma once
// The engine's physics, mesh and render type numbers. Scripts see them as Lua globals of the same
// names (registerEngineEnumGlobals); the physics and render code compares against these values.

class VXLuaEnvironment;

// How a game object type enters the physics world.
enum PhysicsType : int {
  PHYSICS_TYPE_NONE = 0,
  PHYSICS_TYPE_STATIC_BOX = 3,
  PHYSICS_TYPE_STATIC_MODEL_COLLIDERS = 6,
};

// The kind tag that a physics body carries (the terrain's body is MeshTypeTerrain).
enum MeshType : int {
  MeshTypeUndefined = 0,
  MeshTypeTerrain = 1,
  MeshTypeGameObject = 2,
};

// A game object's render type.
enum RenderType : int {
  RENDER_TYPE_NONE = 0,
  RENDER_TYPE_STATIC = 1,
  RENDER_TYPE_DYNAMIC = 2,
  RENDER_TYPE_STATIC_TRANSPARENT_BUILD = 3,
};

// Sets the type numbers above as integer globals of the environment's Lua state, overwriting
// earlier values.
void registerEngineEnumGlobals(VXLuaEnvironment& environment);
