#pragma once
// The game-object manager as the game objects and the physics world see it: the base class of the
// server's and the client's managers (ServerGOM on the internal-server thread, ClientGOM on the
// logic thread). A manager owns its game objects and the model cache of its thread; the objects
// (GameObject.h) and the physics world (Physics.h) of the same thread call it through the
// operations below. Everything runs on the manager's own thread; nothing is locked.
//
// What a subclass provides here:
//   removeObjectFromWorld / addObjectToWorld    take an object's bodies and meshes out of the world
//                                               and put them back (a change of the dynamic flag)
//   objectTransformChanged                      an object without bodies was moved
//   updateTriOwnerForObject                     the object's position changed: keep its terrain
//                                               faces; false refuses the move
//   subModelChangedForObject                    a sub-model was set (added true) or removed
//   getModel                                    the thread's cached model of an index
//   applyObjectTransformToWorld                 an object's transform was set by a script: move or
//                                               rebuild its bodies and meshes
//   dynamicObjectMoved                          the physics world moved a dynamic body; false stops
//                                               the body where the manager has put it
//   dynamicObjectSettled                        a dynamic body came to rest
// The physics world calls the last two from inside its update; they may add and remove objects.

#include <cstdint>
#include <set>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

class GameObject;
class Model;

class GOM {
 public:
  virtual ~GOM() = default;

  virtual void removeObjectFromWorld(GameObject* object) = 0;
  virtual void addObjectToWorld(GameObject* object) = 0;
  virtual void objectTransformChanged(GameObject* object) = 0;
  virtual bool updateTriOwnerForObject(GameObject* object) = 0;
  virtual void subModelChangedForObject(uint64_t objectID, const std::string& key, bool added) = 0;
  // The model of the index, owned by the manager's cache; null when there is none.
  virtual const Model* getModel(int32_t modelIndex) = 0;
  virtual void applyObjectTransformToWorld(GameObject* object) = 0;
  // `pos` in world units, `velocity` in physics units per second.
  virtual bool dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos,
                                  const glm::dvec3& velocity, const glm::dmat3& rotation,
                                  bool checkTerrain) = 0;
  virtual void dynamicObjectSettled(uint64_t objectID) = 0;

  // Objects in proximity sets that moved since the last update; the update checks them against
  // the proximity callbacks.
  std::set<uint64_t> movedObjects;
};
