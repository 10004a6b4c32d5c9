// Construction, physics sets, the snapshot's face lookups and the terrain queries.
#include "services/PhysicsQueries.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "objects/PhysicsTestWorld.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/TriangleMath.h"

namespace {

// Returns a pointer into `model.boxGroups`, or null when the model has no group of that name, so
// callers can tell an absent group from an empty one; getVertsAffectedByBuildModel treats the two
// differently.
const std::vector<ColliderBox>* boxGroupOf(const Model& model, const char* name) {
  auto found = model.boxGroups.find(name);
  return found == model.boxGroups.end() ? nullptr : &found->second;
}

}  // namespace

// `luaEnvironment` is dereferenced here to fetch "common/gameObject", so it must not be null. The
// initialisers follow the members' declaration order.
PhysicsQueries::PhysicsQueries(ModelLookup models, VXLuaEnvironment* luaEnvironment, QueryWorldSource* world,
                               QueryRendererSource* renderer, QueryAnimationSource* animationManager)
    : testWorld(std::make_unique<PhysicsTestWorld>()),
      models(std::move(models)),
      renderer(renderer),
      world(world),
      animationManager(animationManager),
      luaEnvironment(luaEnvironment),
      gameObjectModule(luaEnvironment->getModule("common/gameObject")) {}

// Removes the test world's bodies and then its object records; the unique_ptr then destroys the
// world itself.
PhysicsQueries::~PhysicsQueries() {
  testWorld->clearBodies();
  testWorld->objectRecords.clear();
}

// --- Physics sets ---------------------------------------------------------------------------------

void PhysicsQueries::setObjectTypesForPhysicsSet(int32_t setIndex, const std::vector<uint32_t>& types) {
  // Erasing first means an empty type list leaves the index undefined, not defined as an empty
  // set, so resolvePhysicsSet logs it and returns no filter. Duplicate types collapse in the
  // std::set.
  physicsSets.erase(setIndex);
  if (types.empty()) return;
  physicsSets[setIndex].insert(types.begin(), types.end());
}

// The returned pointer points into `physicsSets` and stays valid until setObjectTypesForPhysicsSet
// replaces or erases that index. Nil returns null silently; an undefined index returns null after
// the user's error line.
const std::set<uint32_t>* PhysicsQueries::resolvePhysicsSet(std::optional<int32_t> setIndex, PhysicsSetUser user) {
  if (!setIndex) return nullptr;
  auto found = physicsSets.find(*setIndex);
  if (found != physicsSets.end()) return &found->second;
  switch (user) {
    case PhysicsSetUser::BoxTest:
      VXLog("ERROR: invalid physics object type set index in box test. Set one up first or pass nil.");
      break;
    case PhysicsSetUser::ObjectCentersRadiusTest:
      VXLog("ERROR: invalid physics object type set index in objectCentersRadiusTest test. Set one up first or "
            "pass nil.");
      break;
    case PhysicsSetUser::RayTest:
      VXLog("ERROR: invalid physics object type set index in rayTest. Set one up first or pass nil.");
      break;
  }
  return nullptr;
}

// --- Faces of the snapshot ------------------------------------------------------------------------

PhysicsQueries::FaceHit PhysicsQueries::faceUnder(const glm::dvec3& point, RasterFloor floor) {
  // The point goes through the read buffer's view matrix into raster coordinates; there is no cell
  // outside the raster.
  const std::optional<RasterCell> cell =
      rasterCellAt(rasterCoordinates(rasterViewMatrix[readIndex], point), floor);
  if (!cell) return {};
  const int32_t index = cell->index();
  const FaceID* ids = cellFaces(readIndex, index);
  const uint8_t count = faceCount(readIndex, index);
  for (uint8_t slot = 0; slot < count; ++slot) {
    const SnapshotFace* found = readFace(ids[slot]);
    // A cell may list identifiers that the read copy lacks; those slots are skipped.
    if (!found) continue;
    const SnapshotFace& face = *found;
    bool inside = true;
    // For each edge x→y, the point must lie strictly on the negative side of the plane through the
    // origin spanned by x and y. The sign does not depend on the point's length. A point exactly
    // on an edge fails, so shared edges find no face.
    for (int k = 0; k < 3 && inside; ++k) {
      const glm::dvec3& x = face.verts[k]->direction;
      const glm::dvec3& y = face.verts[(k + 1) % 3]->direction;
      inside = glm::dot(point, glm::cross(x, y)) < 0.0;
    }
    if (inside) return {ids[slot], &face};
  }
  return {};
}

// The three planes through a corner and the midpoint of its opposite edge split the face into
// three regions. The first plane separates u and v from w and u. A second plane then picks u or v,
// or w or u.
const SnapshotVert& PhysicsQueries::nearestCorner(const SnapshotFace& face, const glm::dvec3& point,
                                                  int32_t& minLevel) {
  const glm::dvec3 p = glm::normalize(point);
  const glm::dvec3& u = face.verts[0]->direction;
  const glm::dvec3& v = face.verts[1]->direction;
  const glm::dvec3& w = face.verts[2]->direction;
  const SnapshotVert* corner;
  const glm::dvec3 midVW = v + (w - v) * 0.5;
  if (glm::dot(p, glm::cross(u, midVW)) >= 0.0) {
    const glm::dvec3 midUV = u + (v - u) * 0.5;
    corner = glm::dot(p, glm::cross(w, midUV)) >= 0.0 ? face.verts[0] : face.verts[1];
  } else {
    const glm::dvec3 midUW = u + (w - u) * 0.5;
    corner = glm::dot(p, glm::cross(v, midUW)) >= 0.0 ? face.verts[2] : face.verts[0];
  }
  // Starts at 100, so a corner with no face in the read copy keeps 100, or 99 after the decrement.
  // Example: a corner of four faces with levels 12, 12, 13 and 13 gives min 12, then 11.
  minLevel = 100;
  for (FaceID id : corner->faces) {
    if (const SnapshotFace* found = readFace(id)) minLevel = std::min(minLevel, found->level);
  }
  if (corner->faces.size() <= 4) minLevel -= 1;
  return *corner;
}

std::optional<RasterSquare> PhysicsQueries::querySquare(const glm::dvec3& centre, double radius) const {
  // Example: radius × cells-per-unit = 3.7 gives r = 3, a square of 7 × 7 cells centred on the
  // centre's cell.
  const double cells = std::floor(radius * kRasterCellsPerWorldUnit);
  // Beyond the raster's width the square leaves it whatever the centre (NaN fails as well).
  if (!(std::fabs(cells) <= 256.0)) return std::nullopt;
  const int32_t r = static_cast<int32_t>(cells);
  const std::optional<RasterCell> cell =
      rasterCellAt(rasterCoordinates(rasterViewMatrix[readIndex], glm::normalize(centre)));
  if (!cell) return std::nullopt;
  // Columns [c0 - r, c0 + r + 1), rows likewise: the last ones are c0 + r and r0 + r.
  const RasterSquare square{cell->col - r, cell->col + r, cell->row - r, cell->row + r};
  // The check tests colMax + 1 and rowMax + 1, so the cell just past the last column and the last
  // row must also lie within the raster.
  auto inside = [](int32_t value) { return value >= kRasterFirstCell && value <= kRasterLastCell; };
  if (!inside(square.colMin) || !inside(square.colMax + 1) || !inside(square.rowMin) ||
      !inside(square.rowMax + 1)) {
    return std::nullopt;
  }
  return square;
}

// --- Terrain queries --------------------------------------------------------------------------------

AltitudeResult PhysicsQueries::getMainThreadTerrainAltitude(const glm::dvec3& position) {
  // The lock is held for the whole run because the query reads vertex data of `liveVerts`.
  std::lock_guard lock(liveVertsLock);
  AltitudeResult result;
  const glm::dvec3 d = glm::normalize(position);
  const FaceHit hit = faceUnder(d, RasterFloor::Single);
  if (!hit.face) return result;
  const SnapshotVert& u = *hit.face->verts[0];
  const SnapshotVert& v = *hit.face->verts[1];
  const SnapshotVert& w = *hit.face->verts[2];
  // The direction's barycentric weights in the triangle of unit directions interpolate the three
  // corner altitudes. The normal comes from the corners' world positions, using the edge order w−u
  // × v−u.
  const std::array<double, 3> weights = barycentricWeightsForPointInTriangle(d, u.direction, v.direction, w.direction);
  result.found = true;
  result.altitude = weights[0] * u.altitude + weights[1] * v.altitude + weights[2] * w.altitude;
  result.normal = glm::normalize(glm::cross(w.position - u.position, v.position - u.position));
  return result;
}

std::optional<std::vector<SnapshotTriangle>> PhysicsQueries::retrieveTrianglesWithinRadius(const glm::dvec3& position,
                                                                                          double radius) {
  std::lock_guard lock(liveVertsLock);
  const glm::dvec3 d = glm::normalize(position);
  const std::optional<RasterCell> cell =
      rasterCellAt(rasterCoordinates(rasterViewMatrix[readIndex], d), RasterFloor::Single);
  if (!cell) return std::nullopt;

  // Range is the squared chord distance between unit directions. Example: a radius of 0.001
  // compares against 1e-6.
  const double radiusSquared = radius * radius;
  std::set<const SnapshotVert*> visitedVerts;
  std::set<FaceID> visitedFaces;
  std::vector<SnapshotTriangle> found;

  // The walk of a recursive collect(vertex), kept on a work list: each frame is a vertex whose
  // faces are being walked, and the face whose corners are being collected.
  struct Frame {
    const SnapshotVert* vert;
    std::set<FaceID>::const_iterator nextFace;
    const SnapshotFace* face;
    int nextCorner;
  };
  std::vector<Frame> stack;
  auto collect = [&](const SnapshotVert* vert) {
    // A vertex is marked visited before its range test, so an out-of-range vertex is tested only
    // once.
    if (!visitedVerts.insert(vert).second) return;
    const glm::dvec3 offset = d - vert->direction;
    if (glm::dot(offset, offset) >= radiusSquared) return;
    stack.push_back({vert, vert->faces.cbegin(), nullptr, 0});
  };
  // Each turn either hands out the current face's next corner or moves on to the vertex's next
  // unvisited face. A vertex with no faces left is popped, which makes the walk depth first.
  auto run = [&] {
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.face && frame.nextCorner < 3) {
        // collect may push onto `stack` and reallocate it, leaving `frame` dangling. The
        // `continue` comes straight after it so that `frame` is not used again in this turn.
        collect(frame.face->verts[frame.nextCorner++]);
        continue;
      }
      frame.face = nullptr;
      while (frame.nextFace != frame.vert->faces.cend()) {
        const FaceID id = *frame.nextFace++;
        const SnapshotFace* face = readFace(id);
        // A face is reported once, the first time any in-range corner reaches it, even when its
        // other corners lie out of range.
        if (!face || !visitedFaces.insert(id).second) continue;
        SnapshotTriangle triangle;
        triangle.faceID = id;
        for (int k = 0; k < 3; ++k) {
          triangle.vertIDs[k] = face->verts[k]->vertID;
          triangle.positions[k] = face->verts[k]->position;
        }
        found.push_back(triangle);
        frame.face = face;
        frame.nextCorner = 0;
        break;
      }
      if (!frame.face) stack.pop_back();
    }
  };

  const int32_t index = cell->index();
  const FaceID* ids = cellFaces(readIndex, index);
  // Every corner of every face in the cell seeds a walk. The visited sets are shared across seeds,
  // so later seeds add only what earlier walks missed.
  for (uint8_t slot = 0; slot < faceCount(readIndex, index); ++slot) {
    const SnapshotFace* face = readFace(ids[slot]);
    if (!face) continue;
    for (const SnapshotVert* corner : face->verts) {
      collect(corner);
      run();
    }
  }
  return found;
}

std::map<FaceID, const SnapshotFace*> PhysicsQueries::getTerrainFacesForIDs(const std::set<VertID>& vertIDs) {
  std::lock_guard lock(liveVertsLock);
  std::map<FaceID, const SnapshotFace*> result;
  for (VertID vertID : vertIDs) {
    auto vert = liveVerts.find(vertID);
    if (vert == liveVerts.end()) continue;
    for (FaceID faceID : vert->second.faces) {
      if (result.count(faceID)) continue;
      const SnapshotFace* face = readFace(faceID);
      if (!face) continue;
      // The map stores the pointer that faceIndex_.original gives for the identifier. readFace
      // here only skips identifiers that the read copy lacks. Faces already in `result` are
      // skipped, so a face shared by several given vertices appears once.
      result.emplace(faceID, faceIndex_.original(faceID));
      if (face->level > 22) VXLog("ERROR:readFaces[readIndex][faceID].level > 22");
    }
  }
  return result;
}

bool PhysicsQueries::doSlopeCheckForBuildModel(const glm::dvec3& position, const glm::dmat3& rotation, double scale,
                                               int32_t modelIndex, std::optional<int32_t> setIndex) {
  const Model& model = models(modelIndex);
  const std::vector<ColliderBox>* probes = boxGroupOf(model, "terrainProbe");
  if (!probes || probes->empty()) return true;
  const glm::dvec3 n = glm::normalize(position);
  const double k = scale * kModelUnit;
  for (const ColliderBox& box : *probes) {
    const double hx = box.halfExtents.x, hz = box.halfExtents.z;
    const double h = box.halfExtents.y * kModelUnit;  // not scaled
    // The nine probes lie in the box's y = 0 plane: the centre, the four edge midpoints and the
    // four corners. Their offsets are scaled by `k`, but `h` is not.
    const glm::dvec2 probeOffsets[9] = {{0, 0},    {-hx, 0},   {hx, 0},  {0, -hz}, {0, hz},
                                         {-hx, -hz}, {-hx, hz}, {hx, -hz}, {hx, hz}};
    double centreDistance = 0.0;
    for (int i = 0; i < 9; ++i) {
      const glm::dvec3 local =
          (glm::dvec3(box.centre) + box.rotation * glm::dvec3(probeOffsets[i].x, 0.0, probeOffsets[i].y)) * k;
      const glm::dvec3 w = position + rotation * local;
      // Each ray runs along the position's up direction from h above the probe to h below it, with
      // no box group and no sea level. The physics set filters the objects it may hit.
      const RayTestResult hit = rayTest(w + n * h, w - n * h, "", setIndex, false);
      if (!hit.hasHitTerrain && !hit.hasHitObject) return false;
      if (i == 0) {
        centreDistance = hit.firstHitDistance;
      } else if (i <= 4 && !(std::fabs(hit.firstHitDistance - centreDistance) <= h)) {
        return false;
      }
    }
  }
  return true;
}

std::optional<std::vector<VertID>> PhysicsQueries::getVertsAffectedByBuildModel(const glm::dvec3& position,
                                                                                const glm::dmat3& rotation,
                                                                                double scale, int32_t modelIndex,
                                                                                double minAltitude) {
  const Model& model = models(modelIndex);
  const std::vector<ColliderBox>* clear = boxGroupOf(model, "terrainClear");
  // A model without "terrainClear" clears nothing; an empty group gives no answer at all.
  if (!clear) return std::vector<VertID>();
  if (clear->empty()) return std::nullopt;

  std::lock_guard lock(liveVertsLock);
  const std::optional<RasterCell> cell =
      rasterCellAt(rasterCoordinates(rasterViewMatrix[readIndex], glm::normalize(position)), RasterFloor::Single);
  if (!cell) return std::nullopt;

  // The footprint: a quadrilateral of unit directions per box.
  std::vector<glm::dvec3> footprint;
  const double k = scale * kModelUnit;
  for (const ColliderBox& box : *clear) {
    const double hx = box.halfExtents.x, hz = box.halfExtents.z;
    // Each box adds four consecutive footprint entries, listed around its rectangle: (−,−), (−,+),
    // (+,+), (+,−). They are normalised to unit directions.
    for (const glm::dvec2& corner : {glm::dvec2(-hx, -hz), glm::dvec2(-hx, hz), glm::dvec2(hx, hz), glm::dvec2(hx, -hz)}) {
      const glm::dvec3 local = (glm::dvec3(box.centre) + box.rotation * glm::dvec3(corner.x, 0.0, corner.y)) * k;
      footprint.push_back(glm::normalize(position + rotation * local));
    }
  }

  // The collected set does not depend on the walking order: a plain work list of faces.
  std::set<FaceID> visitedFaces;
  std::set<const SnapshotVert*> collected;
  std::vector<VertID> result;
  std::vector<FaceID> work;
  const int32_t index = cell->index();
  const FaceID* ids = cellFaces(readIndex, index);
  // The cell's faces are reversed so that the pop from the back takes them in slot order.
  for (uint8_t slot = 0; slot < faceCount(readIndex, index); ++slot) work.push_back(ids[slot]);
  std::reverse(work.begin(), work.end());
  while (!work.empty()) {
    const FaceID id = work.back();
    work.pop_back();
    const SnapshotFace* face = readFace(id);
    if (!face || !visitedFaces.insert(id).second) continue;
    const SnapshotFace& f = *face;
    const std::array<glm::dvec3, 3> corners = {f.verts[0]->direction, f.verts[1]->direction, f.verts[2]->direction};
    // The face's normalised centroid direction is passed with its corners; the call returns the
    // indices of the corners it reports as touched.
    const glm::dvec3 centre = glm::normalize(corners[0] + corners[1] + corners[2]);
    for (int k : cornerKitesTouchedByQuads(corners, centre, footprint)) {
      const SnapshotVert* vert = f.verts[k];
      if (!collected.insert(vert).second) continue;
      // A vertex at or below minAltitude is left out of the result but still spreads the walk to
      // its faces.
      if (vert->altitude > minAltitude) result.push_back(vert->vertID);
      for (auto next = vert->faces.rbegin(); next != vert->faces.rend(); ++next) {
        // Faces are pushed in reverse so that they pop in the set's ascending order. The current
        // face is skipped; any face already visited is dropped when it is popped.
        if (*next != id) work.push_back(*next);
      }
    }
  }
  return result;
}
