#pragma once
// What a physics world needs to use the terrain as its ground.
//
// Contacts: the physics library as packaged gives the custom concave shape type (29) a second
// meaning, signed-distance-field shapes, and its convex-concave contact algorithm treats every
// shape of that type as one, so it never asks the terrain for triangles. A world whose dispatcher
// is to collide bodies with a terrain registers the terrain's own convex-concave algorithm with
// registerTerrainCollisionAlgorithms right after creating the dispatcher.
//
// Rays and contacts: the library's triangle callbacks carry only a part and a triangle index; each
// triangle walk keeps the face identifier of each of its triangle indices for its own callbacks
// (Terrain::faceIDForTriangleIndex), and TerrainClosestRayResultCallback reads it while a hit is
// reported. Walks that interleave (a callback querying again) or run for several physics worlds
// over one terrain each read their own.

#include <BulletCollision/CollisionDispatch/btCollisionDispatcher.h>
#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>

#include "terrain/TerrainIDs.h"

// Makes `dispatcher` collide every convex shape with terrains (custom concave shape type) through
// the terrain's triangle walk, for contacts and for closest-point queries alike.
void registerTerrainCollisionAlgorithms(btCollisionDispatcher& dispatcher);

struct TerrainClosestRayResultCallback : public btCollisionWorld::ClosestRayResultCallback {
  TerrainClosestRayResultCallback(const btVector3& rayFromWorld, const btVector3& rayToWorld)
      : btCollisionWorld::ClosestRayResultCallback(rayFromWorld, rayToWorld) {}

  btScalar addSingleResult(btCollisionWorld::LocalRayResult& rayResult,
                           bool normalInWorldSpace) override;

  // The face of the closest hit when that hit is on a terrain; 0 otherwise.
  FaceID hitFaceID = 0;
};
