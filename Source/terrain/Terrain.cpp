/*
 * Builds the base icosahedron of the terrain tree, frees the Lua references, vertex Lua states and
 * generator it owns, works out the season from the world time, and loads the pre-generation cache
 * into a new generator. Construction comes before init, and init stores yearSpeed before it
 * computes the season from it.
 */
#include "terrain/Terrain.h"

#include <cmath>
#include <cstdlib>

#include <glm/geometric.hpp>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "terrain/TerrainGenerator.h"

Terrain::Terrain(int32_t seed_, int32_t levels_)
    : levels(levels_),
      seed(static_cast<uint32_t>(seed_)),
      vertCoordMask(vertCoordMaskForLevels(levels_)),
      vertGroupMask(vertGroupMaskForLevels(levels_)) {
  // Sets the custom concave shape type, then gives treeVersion its first value before any face
  // exists.
  m_shapeType = kCustomConcaveShapeType;
  treeChanged();

  for (int i = 0; i < 12; ++i) {
    TerrainFaceVert& v = findOrCreateVert(static_cast<VertID>(i));
    const glm::dvec3 p = icosahedronVerts[i];
    v.uniqueID = static_cast<VertID>(i);
    v.pos = p;
    v.basePos = p;
    v.altitude = 0.0;
    v.baseAltitude = 0.0;
    // The corner scaled to unit length; the parentheses fix the order of the additions.
    v.normalizedVert = p * (1.0 / std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z));
    v.offset = 0;
    v.level = 0;
  }

  for (int i = 0; i < 20; ++i) {
    TerrainFace* face = allocateFace();
    face->parent = nullptr;
    for (auto& child : face->children) child = nullptr;
    face->hasMeshData = 0;
    face->meshIndex = -1;
    glm::dvec3 sum(0.0);
    for (int c = 0; c < 3; ++c) {
      face->verts[c] = getVertWithID(static_cast<VertID>(icosahedronFaces[i][c]));
      sum += face->verts[c]->normalizedVert;
    }
    face->centerNormalized = glm::normalize(sum);
    // center is the mean of the three unit corners, so it lies inside the sphere; the bounds are a
    // box of half-width 0.65 around centerNormalized.
    face->center = sum / 3.0;
    face->boundsMin = face->centerNormalized - glm::dvec3(0.65);
    face->boundsMax = face->centerNormalized + glm::dvec3(0.65);
    face->level = 0;
    face->uniqueID = static_cast<FaceID>(i);
    baseFaces[i] = face;
    facesByLevel[0][face->uniqueID] = face;
  }
  // Neighbours are linked in a second pass, once all 20 base faces are in facesByLevel[0] where
  // getNeighborFace can find them.
  for (TerrainFace* face : baseFaces) {
    for (int e = 0; e < 3; ++e) face->neighbours[e] = getNeighborFace(face, e);
  }

  // Only the first `levels` levels, capped at kTerrainMaxLevels, are set here; the other entries
  // keep the zeros of their initialisers.
  for (int j = 0; j < levels && j < kTerrainMaxLevels; ++j) {
    levelDistanceSquared[j] = terrainLevelDistances[j] * terrainLevelDistances[j];
    levelDirty[j] = false;
    subdivisionFunctions[j] = nullptr;
  }
}

Terrain::~Terrain() {
  for (VXLuaRef*& ref : subdivisionFunctions) {
    delete ref;
    ref = nullptr;
  }
  for (auto& [id, vert] : verts) {
    delete vert.sharedLuaState;
    delete vert.privateLuaState;
    vert.sharedLuaState = nullptr;
    vert.privateLuaState = nullptr;
  }
  delete generator;
  generator = nullptr;
}

// x counts quarter years, shifted by an eighth. For worldTime * yearSpeed = 0.3, x = 1.7, season
// 1, other hemisphere (1 - 2) & 3 = 3, step 0.7 * 260 = 182. A fraction of 255/260 or more leaves
// the transition fields unchanged.
void Terrain::setSeasonForWorldTime(double worldTime) {
  const double x = (worldTime * yearSpeed + 0.125) * 4.0;
  const uint64_t n = static_cast<uint64_t>(x);
  season = static_cast<int32_t>(n & 3);
  otherHemisphereSeason = (season - 2) & 3;
  const int s = static_cast<int>((x - static_cast<double>(n)) * 260.0);
  if (s >= 0 && s <= 254) {
    transitionActive = true;
    transitionStep = s;
  }
}

void Terrain::init(VXLuaEnvironment* luaEnvironment_, const std::vector<DynamicLibrary*>& nativeLibraries,
                   MaterialTable* materialTable_, NativeCallbackTable* callbackBlock,
                   const std::string& playerID, const std::string& worldID,
                   TerrainRiverGen* riverGenerator_, const VXLuaRef* worldGenOptions,
                   double worldTime, double yearSpeed_) {
  luaEnvironment = luaEnvironment_;
  riverGenerator = riverGenerator_;
  yearSpeed = yearSpeed_;
  materialTable = materialTable_;
  // Runs after yearSpeed is stored, because the season is computed from it.
  setSeasonForWorldTime(worldTime);
  if (luaEnvironment) registerLuaClasses(luaEnvironment->state());

  const std::string path = getPlayerWorldPath(playerID, worldID, "terrainPreGenCache");
  std::string bytes = getFileContents(path);
  // Any size other than kPreGenCacheSize ends the process with exit status 0.
  if (bytes.empty() || bytes.size() != kPreGenCacheSize) {
    VXLog("Unable to load world. Something went wrong trying to load the pregen terrain data at %s. "
          "Expected %lu bytes (%d:%lu), found %lu bytes",
          path.c_str(), static_cast<unsigned long>(kPreGenCacheSize),
          static_cast<int>(kPreGenVertCount),
          static_cast<unsigned long>(sizeof(TerrainPreGenVert)),
          static_cast<unsigned long>(bytes.size()));
    std::exit(0);
  }
  generator = new TerrainGenerator(luaEnvironment, nativeLibraries, materialTable, callbackBlock,
                                   bytes, riverGenerator, static_cast<int32_t>(seed), levels,
                                   worldGenOptions);
}

size_t Terrain::mappedBytes() const {
  return TerrainFaceStore::mappedBytes() +
         (generator ? generator->generatedVertCacheMappedBytes() : 0);
}
