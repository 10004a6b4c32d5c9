/*
 * Fills a physics snapshot by hand for the query tests, and provides the tangent-frame geometry,
 * cached game models and a recording animation source around it. SnapshotWriter edits the live
 * vertex, face and object tables, and fill then rasterises them into a free buffer and hands it
 * over, so every edit must come before the fill meant to show it. addGrid builds a patch through
 * addVert and addFace along a TangentFrame. ModelShelf loads each model once through the Lua
 * environment.
 */
#include "SnapshotTestSupport.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "foundation/Paths.h"
#include "render/ObjectVertices.h"
#include "scripting/VXLuaModule.h"

namespace services_test {

SnapshotVert& SnapshotWriter::addVert(VertID id, const glm::dvec3& direction, double altitude, int32_t baseType) {
  std::lock_guard lock(snapshot_.liveVertsLock);
  SnapshotVert& vert = snapshot_.liveVerts[id];
  vert.vertID = id;
  vert.direction = glm::normalize(direction);
  vert.altitude = altitude;
  // Altitude is in world units above the unit sphere, so altitude 0 lies at radius 1. Re-adding an
  // existing id keeps its face set and cancels any pending removal.
  vert.position = vert.direction * (1.0 + altitude);
  vert.baseType = baseType;
  vert.removalCountdown = 0;
  return vert;
}

void SnapshotWriter::addFace(FaceID id, VertID a, VertID b, VertID c, int32_t level) {
  std::lock_guard lock(snapshot_.liveVertsLock);
  SnapshotVert* corners[3] = {&snapshot_.liveVerts.at(a), &snapshot_.liveVerts.at(b), &snapshot_.liveVerts.at(c)};
  const glm::dvec3 centroid = corners[0]->direction + corners[1]->direction + corners[2]->direction;
  // The dot product reduces to the triple product det(a, b, c), since a and b are perpendicular to
  // a × b. A positive result swaps b and c, so every stored face has det ≤ 0.
  if (glm::dot(centroid, glm::cross(corners[0]->direction, corners[1]->direction)) > 0.0) {
    std::swap(corners[1], corners[2]);
  }
  SnapshotFace& face = snapshot_.liveFaces[id];
  face.level = level;
  for (int k = 0; k < 3; ++k) {
    face.verts[k] = corners[k];
    // Registering the face on each corner and zeroing its countdown keeps a vertex that regains a
    // face from being erased.
    corners[k]->faces.insert(id);
    corners[k]->removalCountdown = 0;
  }
}

void SnapshotWriter::removeFace(FaceID id) {
  std::lock_guard lock(snapshot_.liveVertsLock);
  auto face = snapshot_.liveFaces.find(id);
  if (face == snapshot_.liveFaces.end()) return;
  const std::array<SnapshotVert*, 3> corners = face->second.verts;
  snapshot_.liveFaces.erase(face);
  for (SnapshotVert* corner : corners) {
    corner->faces.erase(id);
    // With countdown 2, the next fill only decrements it to 1, and the fill after that erases the
    // vertex.
    if (corner->faces.empty()) corner->removalCountdown = 2;
  }
}

SnapshotObject& SnapshotWriter::addObject(uint64_t id, uint32_t typeIndex, const glm::dvec3& pos, double radius,
                                          int32_t modelIndex, double scale, const glm::dquat& rotation) {
  SnapshotObject& object = snapshot_.liveObjects[id];
  object.uniqueID = id;
  object.objectTypeIndex = typeIndex;
  object.pos = pos;
  object.direction = glm::normalize(pos);
  object.hasBoundingSphere = true;
  object.radius = radius;
  object.radiusSquared = radius * radius;
  object.centre = pos;
  object.rotation = rotation;
  object.modelIndex = modelIndex;
  object.scale = scale;
  return object;
}

int SnapshotWriter::fill(const glm::dvec3& player) {
  int i = -1;
  // Throws when no buffer is free. i is the buffer index used for the matrix, both cell grids and
  // the copies below.
  if (!snapshot_.freeSnapshotQueue.tryPop(i)) throw std::logic_error("no snapshot buffer is free");
  const glm::dmat4 view = rasterViewMatrixFor(glm::normalize(player));
  snapshot_.rasterViewMatrix[i] = view;

  // The terrain: raster positions, retired vertices, faces into every cell their triangle overlaps.
  {
    std::lock_guard lock(snapshot_.liveVertsLock);
    for (auto vert = snapshot_.liveVerts.begin(); vert != snapshot_.liveVerts.end();) {
      // Only vertices that are not counting down get a fresh raster position.
      if (vert->second.removalCountdown < 1) {
        vert->second.rasterPos = rasterCoordinates(view, vert->second.direction);
      } else if (--vert->second.removalCountdown == 0) {
        vert = snapshot_.liveVerts.erase(vert);
        continue;
      }
      ++vert;
    }
  }
  snapshot_.clearFaceCells(i);
  int refused = 0;
  for (const auto& [id, face] : snapshot_.liveFaces) {
    const glm::dvec2 c[3] = {face.verts[0]->rasterPos, face.verts[1]->rasterPos, face.verts[2]->rasterPos};
    // Cell bounds are floors of raster coordinates clamped to -127..127, so a face past the edge
    // is tried only against the border cells.
    auto bound = [](double value) { return static_cast<int32_t>(std::clamp(std::floor(value), -127.0, 127.0)); };
    const int32_t colMin = bound(std::min({c[0].x, c[1].x, c[2].x}));
    const int32_t colMax = bound(std::max({c[0].x, c[1].x, c[2].x}));
    const int32_t rowMin = bound(std::min({c[0].y, c[1].y, c[2].y}));
    const int32_t rowMax = bound(std::max({c[0].y, c[1].y, c[2].y}));
    for (int32_t col = colMin; col <= colMax; ++col) {
      for (int32_t row = rowMin; row <= rowMax; ++row) {
        bool overlaps = true;
        // A cell is rejected when all four of its corners lie strictly on the negative side of one
        // triangle edge. Cells that survive every edge are treated as overlapping.
        for (int k = 0; k < 3 && overlaps; ++k) {
          const glm::dvec2& a = c[k];
          const glm::dvec2& b = c[(k + 1) % 3];
          bool allNegative = true;
          for (double x : {double(col), double(col + 1)}) {
            for (double z : {double(row), double(row + 1)}) {
              if ((b.x - a.x) * (z - a.y) - (b.y - a.y) * (x - a.x) >= 0.0) allNegative = false;
            }
          }
          overlaps = !allNegative;
        }
        if (overlaps && !snapshot_.addFaceToCell(i, rasterCellIndex(col, row), id)) ++refused;
      }
    }
  }
  snapshot_.readFaces[i] = snapshot_.liveFaces;

  // The objects: every cell of their bounding square, when it lies wholly inside.
  snapshot_.clearObjectCells(i);
  for (const auto& [id, object] : snapshot_.liveObjects) {
    const std::optional<RasterSquare> square =
        rasterObjectSquare(rasterCoordinates(view, object.direction), object.radius);
    // An object without a square is listed in no cell.
    if (!square) continue;
    for (int32_t col = square->colMin; col <= square->colMax; ++col) {
      for (int32_t row = square->rowMin; row <= square->rowMax; ++row) {
        snapshot_.addObjectToCell(i, rasterCellIndex(col, row), id);
      }
    }
  }
  snapshot_.readObjects[i] = snapshot_.liveObjects;
  snapshot_.filledSnapshotQueue.push(i);
  snapshot_.takeFilledSnapshot();
  return refused;
}

// Offsets in physics units become world units and are added in the tangent plane before
// normalising. The result therefore follows the sphere only approximately, with a tiny difference
// at small offsets.
glm::dvec3 TangentFrame::direction(double eastUnits, double northUnits) const {
  return glm::normalize(up + east * (eastUnits * kToWorld) + north * (northUnits * kToWorld));
}

glm::dvec3 TangentFrame::point(double eastUnits, double northUnits, double altitude) const {
  return direction(eastUnits, northUnits) * (1.0 + altitude);
}

TangentFrame tangentFrame(const glm::dvec3& centre) {
  TangentFrame frame;
  frame.up = glm::normalize(centre);
  frame.east = perpendicularUnitVector(frame.up);
  frame.north = glm::normalize(glm::cross(frame.east, frame.up));  // (east, up, north) right-handed
  return frame;
}

TangentFrame addGrid(SnapshotWriter& writer, const glm::dvec3& centre, int quads, double spacing,
                     const std::function<double(double, double)>& height, uint64_t firstID, int32_t level,
                     int32_t baseType) {
  const TangentFrame frame = tangentFrame(centre);
  const double half = quads * spacing * 0.5;
  // Vertex ids run row by row from firstID: with quads 24 and firstID 1, the centre vertex (12,
  // 12) is 1 + 12 × 25 + 12 = 313.
  auto vertID = [&](int i, int j) { return firstID + static_cast<uint64_t>(i * (quads + 1) + j); };
  for (int i = 0; i <= quads; ++i) {
    for (int j = 0; j <= quads; ++j) {
      const double east = i * spacing - half, north = j * spacing - half;
      writer.addVert(vertID(i, j), frame.direction(east, north), height(east, north), baseType);
    }
  }
  uint64_t faceID = firstID;
  for (int i = 0; i < quads; ++i) {
    for (int j = 0; j < quads; ++j) {
      // Each quad is split along its (i, j)–(i+1, j+1) diagonal. Face ids also start at firstID,
      // giving 2 × quads² faces, or 1152 for 24 quads.
      writer.addFace(faceID++, vertID(i, j), vertID(i + 1, j), vertID(i + 1, j + 1), level);
      writer.addFace(faceID++, vertID(i, j), vertID(i + 1, j + 1), vertID(i, j + 1), level);
    }
  }
  return frame;
}

// materials_ is built from *environment_, which relies on environment_ being declared before it.
ModelShelf::ModelShelf()
    : environment_(std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "ServicesTest")),
      materials_(std::make_unique<MaterialTable>(*environment_)) {}

ModelShelf::~ModelShelf() = default;

// Each model is built once, on first request, and kept for the shelf's lifetime, so returned
// references stay valid.
const Model& ModelShelf::get(int32_t index) {
  auto found = models_.find(index);
  if (found != models_.end()) return *found->second;
  auto model = std::make_unique<Model>(index, *environment_, *materials_, std::map<std::string, std::string>());
  return *models_.emplace(index, std::move(model)).first->second;
}

int32_t ModelShelf::indexOf(const std::string& name) {
  // Asks the Lua function modelIndexForName. Any non-number answer throws invalid_argument naming
  // the model.
  const LuaRef index = environment_->getModule("common/model")->callFunction("modelIndexForName", name);
  if (!index.isNumber()) throw std::invalid_argument("no model named " + name);
  return index.cast<int32_t>();
}

PlaceholderTransform TestAnimationSource::placeholderTransformForObject(uint64_t objectID,
                                                                        const ObjectRenderRecord& object,
                                                                        const std::string& name) {
  questions.push_back(std::to_string(objectID) + ":" + name);
  PlaceholderTransform transform;
  transform.position = object.renderPos;
  transform.rotation = object.renderRotation;
  transform.radiusSquared = object.radiusSquared;
  // Without a model, or without a placeholder of that name below, the answer is the object's own
  // render position, rotation and radius. The question is recorded either way.
  if (object.modelIndex == -1) return transform;
  const Model& model = shelf.get(object.modelIndex);
  auto placeholder = model.placeholders.find(name);
  if (placeholder == model.placeholders.end()) return transform;
  // The placeholder's translation is scaled by the object's scale, turned by the render rotation
  // and added to the render position.
  transform.position = object.renderPos + glm::mat3_cast(object.renderRotation) *
                                              (glm::dvec3(placeholder->second.translation) * object.scale * kToWorld);
  // The radius comes from the placeholder's x scale alone, not the object's scale: an x scale of
  // 1.1 gives 1.1 physics units.
  const double radius = placeholder->second.scale.x * kToWorld;
  transform.radiusSquared = radius * radius;
  return transform;
}

}  // namespace services_test
