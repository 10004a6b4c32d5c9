/*
 * Builds the shared fixtures for the physics tests: one terrain world per test binary, made on
 * first use, and a terrain seeded the same way and subdivided to level 21 around a fixed point on
 * the unit sphere. Position helpers turn offsets in physics units into world positions through the
 * surface frame and kToWorld. RecordingGOM logs each manager callback as a "name(id)" string or a
 * MoveReport, and it builds models once per index and keeps them in its map. makePhysics connects
 * a ServerPhysics to the test clock, a recording manager, the world's Lua environment and the
 * region terrain. The remaining helpers run Lua text and compare vectors and matrices one
 * component at a time.
 */
#include "PhysicsTestSupport.h"

#include <glm/geometric.hpp>

#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace physics_test {

namespace {
// The world and the region terrain are both constructed from this one seed.
constexpr int32_t kSeed = 4711;
// A chord on the unit sphere: about 50 physics units.
constexpr double kRegionRadius = 6e-6;
}  // namespace

// A function-local static is built at the first call and then shared by every test in the binary,
// so whatever one test changes in it can be seen by later tests.
terrain_test::TestTerrainWorld& world() {
  static terrain_test::TestTerrainWorld instance(kSeed);
  return instance;
}

VXLuaEnvironment& environment() { return *world().world.environment; }

const glm::dvec3& regionCentre() {
  // The centre is normalised so that it lies on the unit sphere, which is the sphere on which
  // kRegionRadius is measured as a chord.
  static const glm::dvec3 centre = glm::normalize(glm::dvec3(-0.42, 0.57, 0.71));
  return centre;
}

terrain_test::TestServerTerrain& regionTerrain() {
  // Destroyed at exit before the world, which was made first.
  static const std::unique_ptr<terrain_test::TestServerTerrain> terrain = [] {
    auto made = std::make_unique<terrain_test::TestServerTerrain>(kSeed);
    // The world initialises the terrain before any subdivision, and its creation also makes
    // world() exist before this terrain does.
    world().init(*made);
    made->transitionActive = false;
    // Subdivides to level 21 within kRegionRadius of the centre. At 2^23 physics units per world
    // unit, 6e-6 × 8388608 ≈ 50.3 units.
    terrain_test::subdivideAroundPoint(*made, regionCentre(), 21, kRegionRadius);
    return made;
  }();
  return *terrain;
}

// This looks the terrain up again on every call instead of caching it, so the first call also
// builds the region terrain.
glm::dvec3 surfacePoint() { return regionTerrain().getLoadedTerrainPointAtPoint(regionCentre()); }

glm::dvec3 up() { return glm::normalize(surfacePoint()); }

// x is the world z axis crossed with up, so it is horizontal. z = x × y then completes an
// orthonormal basis with y = up. The first cross product would be zero if up were parallel to (0,
// 0, 1); the centre's z of about 0.71 keeps it clear of that.
glm::dmat3 surfaceFrame() {
  const glm::dvec3 y = up();
  const glm::dvec3 x = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), y));
  const glm::dvec3 z = glm::cross(x, y);
  return glm::dmat3(x, y, z);
}

glm::dvec3 placeAbove(double upUnits, double eastUnits, double northUnits) {
  const glm::dmat3 frame = surfaceFrame();
  // The offset vector is ordered (east, up, north) to fit the frame's columns x, y, z. For
  // example, placeAbove(5.0) is the surface point plus 5 / 8388608 world units along up.
  return surfacePoint() + frame * glm::dvec3(eastUnits, upUnits, northUnits) * kToWorld;
}

glm::dvec3 onSurface(double upUnits, double eastUnits, double northUnits) {
  // The flat-frame point is dropped onto the loaded terrain first. The lift is then applied along
  // the radial direction of that ground point, not along the frame's y axis, so it measures height
  // above the terrain actually found there.
  const glm::dvec3 ground = regionTerrain().getLoadedTerrainPointAtPoint(placeAbove(0.0, eastUnits, northUnits));
  return ground + glm::normalize(ground) * (upUnits * kToWorld);
}

int32_t modelIndex(const std::string& name) {
  // If the script returns no number, the failure is recorded with the model name and -1 is
  // returned, so the test continues.
  LuaRef index = environment().getModule("common/model")->callFunction("modelIndexForName", name);
  EXPECT_TRUE(index.isNumber()) << name;
  return index.isNumber() ? index.cast<int32_t>() : -1;
}

// --- RecordingGOM ------------------------------------------------------------------------------

namespace {
std::string call(const char* name, uint64_t id) {
  // Gives the callback name followed by the id, written by uniqueIDToString, in parentheses.
  return std::string(name) + "(" + uniqueIDToString(id) + ")";
}
}  // namespace

void RecordingGOM::removeObjectFromWorld(GameObject* object) {
  calls.push_back(call("removeObjectFromWorld", object->uniqueID));
}

void RecordingGOM::addObjectToWorld(GameObject* object) {
  calls.push_back(call("addObjectToWorld", object->uniqueID));
}

void RecordingGOM::objectTransformChanged(GameObject* object) {
  calls.push_back(call("objectTransformChanged", object->uniqueID));
}

bool RecordingGOM::updateTriOwnerForObject(GameObject* object) {
  calls.push_back(call("updateTriOwnerForObject", object->uniqueID));
  return updateTriOwnerAnswer;
}

void RecordingGOM::subModelChangedForObject(uint64_t objectID, const std::string& key, bool added) {
  // The entry is extended with the key and the added flag, as in
  // "subModelChangedForObject(<id>):<key>:true".
  calls.push_back(call("subModelChangedForObject", objectID) + ":" + key + ":" +
                  (added ? "true" : "false"));
}

const Model* RecordingGOM::getModel(int32_t index) {
  // The map is searched first so that a model the test put there wins, even a null one. Otherwise
  // one Model is made and cached for the index. The returned pointer stays valid while `models`
  // holds it, because the unique_ptr owns the Model.
  auto found = models.find(index);
  if (found == models.end()) {
    found = models.emplace(index, std::make_unique<Model>(index, environment(), world().world.materials,
                                                          std::map<std::string, std::string>()))
                .first;
  }
  return found->second.get();
}

void RecordingGOM::applyObjectTransformToWorld(GameObject* object) {
  calls.push_back(call("applyObjectTransformToWorld", object->uniqueID));
}

bool RecordingGOM::dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos,
                                      const glm::dvec3& velocity, const glm::dmat3& rotation,
                                      bool checkTerrain) {
  moves.push_back(MoveReport{objectID, pos, velocity, rotation, checkTerrain});
  // A copy: the answer may report further moves.
  const MoveReport report = moves.back();
  // onMove may call back into the physics world, for example through setObjectTransform, which
  // reports another move and can reallocate `moves`. For that reason the handler gets the copy and
  // not a reference into the vector. When no handler is set, the move is accepted.
  return onMove ? onMove(report) : true;
}

void RecordingGOM::dynamicObjectSettled(uint64_t objectID) { settled.push_back(objectID); }

// --- TestGameObject ----------------------------------------------------------------------------

LuaRef TestGameObject::pushLuaTable() { return LuaRef::newTable(environment().state()); }

// Counts the notifications so that tests can compare how many transform changes reached the
// object.
void TestGameObject::transformDidChange() { ++transformChanges; }

// --- Worlds and helpers ------------------------------------------------------------------------

std::unique_ptr<ServerPhysics> makePhysics(TestClock& clock, RecordingGOM& gom) {
  // The physics world reads time through a lambda that captures the clock, so the clock must
  // outlive the returned world. Time moves only when the test calls advance.
  auto physics = std::make_unique<ServerPhysics>(clock.function());
  physics->gom = &gom;
  physics->init(&environment());
  physics->setTerrain(&regionTerrain());
  return physics;
}

// A missing id records a non-fatal failure and returns one shared default record, so the caller
// keeps running. Any writes to that record persist into later lookups that also fail.
PhysicsObjectRecord& recordOf(Physics& physics, uint64_t id) {
  auto found = physics.objectRecords.find(id);
  if (found == physics.objectRecords.end()) {
    ADD_FAILURE() << "no record for " << id;
    static PhysicsObjectRecord none;
    return none;
  }
  return found->second;
}

LuaRef runLua(const std::string& code) {
  lua_State* L = environment().state();
  // The stack top is kept so the stack can be restored after a load error, and so takeResult can
  // collect what the chunk leaves above it.
  const int top = lua_gettop(L);
  if (luaL_loadstring(L, code.c_str()) != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
    lua_settop(L, top);
    return LuaRef(L);
  }
  pcallWithTraceback(L, 0);
  return LuaRef::takeResult(L, top);
}

void expectNear(const glm::dvec3& actual, const glm::dvec3& expected, double tolerance) {
  // Each failure names the component index, so a mismatch in y reports "component 1".
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expectNear(const glm::dmat3& actual, const glm::dmat3& expected, double tolerance) {
  for (int c = 0; c < 3; ++c) {
    // glm matrices are indexed [column][row], so the message gives the column first.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << c << "," << r;
  }
}

}  // namespace physics_test
