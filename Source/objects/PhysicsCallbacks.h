#pragma once
// The result callbacks of the physics queries, shared by the physics world and the physics test
// world.
//
// VXOrderedAllHitsRayResultCallback keeps every body a ray crosses, nearest first, and never
// shortens the ray. For a hit on the terrain it records the face of the triangle hit: the
// physics library's triangle interfaces carry only a triangle index, so the face is read from the
// terrain while the hit is reported (terrainFaceIDForRayHit is the one place that does so).
//
// VXContactResultCallback collects the bodies that touch a query body (which need not be in the
// world), each once, ordered by the squared distance of their origins from the query body's.

#include <cstdint>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "terrain/TerrainIDs.h"

struct VXOrderedAllHitsRayResultCallback : public btCollisionWorld::RayResultCallback {
  // Group and mask -1: every body the ray crosses is reported.
  VXOrderedAllHitsRayResultCallback(const btVector3& rayFromWorld, const btVector3& rayToWorld);

  // Inserts the hit before the first stored hit with a larger fraction (equal fractions keep
  // their reporting order) and returns the closest fraction unchanged.
  btScalar addSingleResult(btCollisionWorld::LocalRayResult& rayResult,
                           bool normalInWorldSpace) override;

  // The face of a reported hit when its body's shape is a terrain; 0 otherwise. Valid only while
  // the hit is being reported.
  static FaceID terrainFaceIDForRayHit(const btCollisionWorld::LocalRayResult& rayResult);

  struct Hit {
    const btCollisionObject* body;
    btVector3 normal;  // world space
    btVector3 point;   // on the ray, physics units
    btScalar fraction;
    FaceID faceID;     // the terrain face hit; 0 for other bodies
  };

  btVector3 rayFromWorld;
  btVector3 rayToWorld;
  std::vector<Hit> hits;  // ascending fraction
};

struct VXContactResultCallback : public btCollisionWorld::ContactResultCallback {
  // Group and mask -1; `queryOrigin` is the query body's origin.
  explicit VXContactResultCallback(const btCollisionObject* queryBody);

  // The group and mask test, then the query body's own collide-with test for the other body.
  bool needsCollision(btBroadphaseProxy* proxy) const override;
  btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* colObj0Wrap,
                           int partId0, int index0, const btCollisionObjectWrapper* colObj1Wrap,
                           int partId1, int index1) override;

  struct Contact {
    const btCollisionObject* body;
    double negatedDistance;   // the contact's penetration
    double originDistance2;   // squared distance of the body's origin from queryOrigin
  };

  const btCollisionObject* queryBody;
  btVector3 queryOrigin;
  bool hasContact = false;
  std::vector<Contact> contacts;  // ascending originDistance2, each body once
};

// The contacts of a temporary body of mass 0 with `shape`, placed by `motionState` and not added
// to the world, with every body of the world.
std::vector<VXContactResultCallback::Contact> contactsOfShape(btCollisionWorld& world,
                                                              btCollisionShape& shape,
                                                              btMotionState& motionState);

// What a box or collider test touched: the terrain, and the objects in contact order (an object
// once per body touched).
struct PhysicsContactResult {
  bool hitTerrain = false;
  bool hitObject = false;
  std::vector<uint64_t> objectIDs;
};
