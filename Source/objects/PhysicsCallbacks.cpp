/*
 * Implements the two query callbacks and a one-shot contact query built on them. The ray callback
 * turns each reported local hit into a world-space Hit and inserts it in fraction order, so `hits`
 * is sorted without a final sort pass. The contact callback filters pairs through the query body's
 * collide-with override, then keeps one Contact per other body, sorted by squared origin distance.
 * contactsOfShape wraps a shape in a body that exists only during the call, runs the world's
 * contact test and moves the sorted list out.
 */
#include "objects/PhysicsCallbacks.h"

#include <algorithm>
#include <utility>

#include "terrain/Terrain.h"

VXOrderedAllHitsRayResultCallback::VXOrderedAllHitsRayResultCallback(const btVector3& from,
                                                                     const btVector3& to)
    : rayFromWorld(from), rayToWorld(to) {
  // -1 sets every bit of group and mask, so the base needsCollision test passes for any proxy
  // whose own group and mask are non-zero.
  m_collisionFilterGroup = -1;
  m_collisionFilterMask = -1;
}

FaceID VXOrderedAllHitsRayResultCallback::terrainFaceIDForRayHit(
    const btCollisionWorld::LocalRayResult& rayResult) {
  const btCollisionShape* shape = rayResult.m_collisionObject->getCollisionShape();
  // The shape type is compared before the dynamic_cast, so hits on other shapes skip the cast;
  // m_localShapeInfo may be null, and only a mesh hit carries a triangle index.
  if (!shape || shape->getShapeType() != Terrain::kCustomConcaveShapeType ||
      !rayResult.m_localShapeInfo) {
    return 0;
  }
  // The cast still guards against another shape reporting the same type number; a failed cast
  // yields face 0.
  const auto* terrain = dynamic_cast<const Terrain*>(shape);
  return terrain ? terrain->faceIDForTriangleIndex(rayResult.m_localShapeInfo->m_triangleIndex) : 0;
}

btScalar VXOrderedAllHitsRayResultCallback::addSingleResult(
    btCollisionWorld::LocalRayResult& rayResult, bool normalInWorldSpace) {
  // Setting m_collisionObject to the latest hit lets the base class's hasHit report true after any
  // hit.
  m_collisionObject = rayResult.m_collisionObject;
  Hit hit;
  hit.body = rayResult.m_collisionObject;
  // When the normal arrives in the body's local frame, only the body's basis is applied to reach
  // world space, because a normal is a direction and takes no translation.
  hit.normal = normalInWorldSpace ? rayResult.m_hitNormalLocal
                                  : rayResult.m_collisionObject->getWorldTransform().getBasis() *
                                        rayResult.m_hitNormalLocal;
  // The point is interpolated along the requested ray: fraction 0.25 from (0,0,0) to (8,0,0) gives
  // (2,0,0).
  hit.point.setInterpolate3(rayFromWorld, rayToWorld, rayResult.m_hitFraction);
  hit.fraction = rayResult.m_hitFraction;
  hit.faceID = terrainFaceIDForRayHit(rayResult);
  // Stored fractions 0.2, 0.5, 0.5 and a new 0.5: upper_bound returns index 3, so the new hit goes
  // after both stored 0.5 entries.
  auto at = std::upper_bound(hits.begin(), hits.end(), hit.fraction,
                             [](btScalar fraction, const Hit& stored) { return fraction < stored.fraction; });
  hits.insert(at, hit);
  // Because the closest fraction is returned without being lowered, the ray is not clipped at this
  // hit and farther bodies are still reported.
  return m_closestHitFraction;
}

VXContactResultCallback::VXContactResultCallback(const btCollisionObject* body)
    : queryBody(body), queryOrigin(body->getWorldTransform().getOrigin()) {
  m_collisionFilterGroup = -1;
  m_collisionFilterMask = -1;
}

bool VXContactResultCallback::needsCollision(btBroadphaseProxy* proxy) const {
  if (!btCollisionWorld::ContactResultCallback::needsCollision(proxy)) return false;
  // The query body can reject particular bodies here, before any narrowphase work is done for the
  // pair.
  return queryBody->checkCollideWithOverride(static_cast<const btCollisionObject*>(proxy->m_clientObject));
}

btScalar VXContactResultCallback::addSingleResult(btManifoldPoint& point,
                                                  const btCollisionObjectWrapper* colObj0Wrap, int,
                                                  int, const btCollisionObjectWrapper* colObj1Wrap,
                                                  int, int) {
  hasContact = true;
  const btCollisionObject* first = colObj0Wrap->getCollisionObject();
  // The query body can be either object of the pair; `other` is whichever one it is not.
  const btCollisionObject* other = first == queryBody ? colObj1Wrap->getCollisionObject() : first;
  // length2 avoids a square root and orders bodies the same way true distance would: a body 3
  // units away on x and 4 on y gets key 25.
  const double key = (other->getWorldTransform().getOrigin() - queryOrigin).length2();
  // A repeat of a body has the same key, so the scan reaches its earlier entry before any larger
  // key and returns there; each body therefore keeps the penetration of the first point reported
  // for it, not the deepest.
  for (size_t i = 0; i < contacts.size(); ++i) {
    if (contacts[i].originDistance2 > key) {
      contacts.insert(contacts.begin() + static_cast<std::ptrdiff_t>(i),
                      Contact{other, -point.getDistance(), key});
      // Later entries of the same body are dropped.
      contacts.erase(std::remove_if(contacts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                    contacts.end(),
                                    [other](const Contact& c) { return c.body == other; }),
                     contacts.end());
      return 0;
    }
    if (contacts[i].body == other) return 0;
  }
  // Reached when the list is empty, or when every stored key is at most this one and the body is
  // not yet listed.
  contacts.push_back(Contact{other, -point.getDistance(), key});
  return 0;
}

std::vector<VXContactResultCallback::Contact> contactsOfShape(btCollisionWorld& world,
                                                              btCollisionShape& shape,
                                                              btMotionState& motionState) {
  // Mass 0 makes the body static; it is never added to the world and is only handed to
  // contactTest, which pairs it with the world's bodies.
  btRigidBody::btRigidBodyConstructionInfo info(0.0, &motionState, &shape);
  // The body lives on the stack, but returned contacts never point at it: each entry is the other
  // object of the pair.
  btRigidBody body(info);
  VXContactResultCallback callback(&body);
  world.contactTest(&body, callback);
  return std::move(callback.contacts);
}
