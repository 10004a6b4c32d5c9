// ZORidezud: the game's base native library.
//
// The planet: continents and oceans from low-frequency noise, raised toward the far ends of the
// river basins (so every river runs downhill to its mouth), coasts shelving into the ocean,
// ridged mountain ranges inland, river channels carved along the river courses, and a climate of
// latitude and altitude. Biome tags and surface types follow from temperature, rainfall, height
// and steepness. Everything is a pure function of its arguments and the seeded noise handles, so
// every thread and every machine builds the same planet for a seed.
//
// Heights are planet radii above the sphere; one metre is 2^-23 of the radius.

#include <math.h>
#include <string.h>

#include "NativeInterface.h"
#include "WorldGenOptions.h"

namespace {

constexpr double kMetre = 1.0 / 8388608.0;
constexpr double kOceanDepth = 4200.0;     // metres below sea level at the deep ocean floor
constexpr double kLowlandHeight = 900.0;   // metres of rolling land far inland
constexpr double kMountainHeight = 4200.0; // metres a full ridge adds
constexpr double kShelfWidth = 0.07;       // land value over which the coast shelves down
// The part of the ridged field (0-1) that becomes mountain ranges: 0 below the low end, full
// ridges above the high end.
constexpr double kRangeCrestLow = 0.45;
constexpr double kRangeCrestHigh = 0.85;
// Below the shelf the slope falls toward the abyssal plain as d / (d + kAbyssHalfDepth) of the
// land value past the shelf, so the floor keeps deepening slowly instead of stopping at one depth,
// and abyssal hills roughen it.
constexpr double kAbyssHalfDepth = 0.15;
constexpr double kAbyssalHills = 0.08;     // share of the ocean depth the hills add or take away

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
double smoothstep(double e0, double e1, double x) {
  double t = clampd((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

double noiseAt(qbNoise* noise, const double* p, double scale, const double shift[3], int octaves) {
  double q[3] = {p[0] * scale + shift[0], p[1] * scale + shift[1], p[2] * scale + shift[2]};
  return qbNoiseGet(noise, q, octaves);
}

// Ridged noise in [0, 1]: sharp crests where the noise crosses zero.
double ridged(qbNoise* noise, const double* p, double scale) {
  const double shift[3] = {17.3, -4.1, 9.7};
  double sum = 0.0, amplitude = 1.0, norm = 0.0;
  for (int i = 0; i < 4; ++i) {
    double n = 1.0 - fabs(noiseAt(noise, p, scale, shift, 1) * 1.6);
    n = clampd(n, 0.0, 1.0);
    sum += n * n * amplitude;
    norm += amplitude;
    amplitude *= 0.5;
    scale *= 2.03;
  }
  return sum / norm;
}

struct Land {
  double value;    // > 0 land, < 0 ocean (unitless)
  double mountain; // 0-1 ridge strength
};

Land landAt(qbNoise* noiseA, qbNoise* noiseB, const double* offsetPoint,
            const struct WorldGenOptions* options, double riverValue) {
  const double sx = options && options->scales.x > 0.0 ? options->scales.x : 1.0;
  const double sz = options && options->scales.z > 0.0 ? options->scales.z : 1.0;
  const double influence = options ? clampd(options->influences.x, 0.0, 4.0) : 0.5;
  const double shiftA[3] = {0.0, 0.0, 0.0};
  const double shiftB[3] = {3.3, 7.1, -2.9};
  // Continents: a few broad blobs with detail along the coasts.
  double continent = noiseAt(noiseA, offsetPoint, 1.6 / sx, shiftA, 6);
  double detail = noiseAt(noiseB, offsetPoint, 9.0 / sx, shiftB, 4);
  // The river basins: low river values lie near the mouths, high ones far upstream.
  double basin = riverValue - 0.5;
  double value = continent * 1.4 + basin * (0.8 + influence * 0.4) + detail * 0.12 + 0.02;
  if (options) value += options->heightOffset;
  Land land;
  land.value = value;
  // Only the crests of the ridged field rise into ranges: most land stays lowland and hills.
  double range = ridged(noiseB, offsetPoint, 5.0 / sz);
  land.mountain = smoothstep(kRangeCrestLow, kRangeCrestHigh, range) * smoothstep(0.05, 0.35, value);
  return land;
}

}  // namespace

void qbHeightInit(qbNoise*, qbNoise*, const struct WorldGenOptions*) {
  // The height rules need no tables: everything comes from the noise handles per call.
}

double* qbHeightGet(double* out4, const double*, qbNoise* noiseA, qbNoise* noiseB,
                    const double* normalizedPoint, const double* offsetPoint,
                    const struct WorldGenOptions* options, double riverValue,
                    double riverDistance) {
  (void)normalizedPoint;
  if (!out4) return out4;
  if (!offsetPoint || !noiseA || !noiseB) {
    out4[0] = out4[1] = out4[2] = out4[3] = 0.0;
    return out4;
  }
  Land land = landAt(noiseA, noiseB, offsetPoint, options, riverValue);
  double metres;
  double channel = 0.0;
  if (land.value <= 0.0) {
    // The shelf drops gently, then the slope falls toward the deep floor.
    const double below = -land.value;
    const double past = below > kShelfWidth * 0.5 ? below - kShelfWidth * 0.5 : 0.0;
    const double slope = past / (past + kAbyssHalfDepth);
    const double hillShift[3] = {-6.1, 2.7, 11.3};
    const double hills = noiseAt(noiseB, offsetPoint, 14.0, hillShift, 3) * kAbyssalHills * slope;
    double depth = smoothstep(0.0, kShelfWidth, below) * 0.25 + slope * 0.75 + hills;
    metres = -8.0 - depth * kOceanDepth;
  } else {
    double rise = smoothstep(0.0, 0.6, land.value);
    metres = 2.0 + rise * kLowlandHeight + land.mountain * kMountainHeight +
             land.value * 120.0;
    // River channels: carved where the course is near, deeper on the trunks.
    channel = clampd(1.0 - riverDistance, 0.0, 1.0);
    channel = channel * channel * (3.0 - 2.0 * channel);
    if (channel > 0.0) {
      double floor = metres * 0.35 - 4.0;
      metres = metres + (floor - metres) * channel;
    }
  }
  out4[0] = metres * kMetre;
  out4[1] = channel;      // how much a river channel shapes this point (0-1)
  out4[2] = land.value;   // the unitless land value (coast at 0)
  out4[3] = land.mountain;
  return out4;
}

void qbRainfallGet(qbNoise* noiseA, const double* normalizedPoint, const double* offsetPoint,
                   const struct WorldGenOptions* options, double heightValue1,
                   double rainfallInput0, double rainfallInput1, double height, double* rainfall0,
                   double* rainfall1) {
  (void)normalizedPoint;
  if (!rainfall0 || !rainfall1) return;
  // The pre-generated rainfall, scaled by the world's rainfall option, varied locally, wetter
  // along rivers and drier high up.
  double factor = options && options->rainfall > 0.0 ? options->rainfall : 1.0;
  double local = 1.0;
  if (noiseA && offsetPoint) {
    const double shift[3] = {5.5, 1.5, -7.5};
    local += 0.3 * noiseAt(noiseA, offsetPoint, 60.0, shift, 3);
  }
  local += 0.4 * clampd(heightValue1, 0.0, 1.0);
  double altitudeMetres = height / kMetre;
  if (altitudeMetres > 2500.0) local *= clampd(1.0 - (altitudeMetres - 2500.0) / 5000.0, 0.3, 1.0);
  double r0 = rainfallInput0 * factor * local;
  double r1 = rainfallInput1 * factor * local;
  *rainfall0 = r0 > 0.0 ? r0 : 0.0;
  *rainfall1 = r1 > 0.0 ? r1 : 0.0;
}

namespace {

void addTag(NativeCallbackTable* table, uint16_t* tags, int32_t* tagCount, const char* name) {
  if (*tagCount < 0 || *tagCount >= QB_BIOME_TAG_BUFFER_SIZE) return;
  tags[*tagCount] = table->biomeTagIndexForName(table, name);
  *tagCount += 1;
}

bool hasTag(NativeCallbackTable* table, const uint16_t* tags, int32_t count, const char* name) {
  uint16_t index = table->biomeTagIndexForName(table, name);
  for (int32_t i = 0; i < count; ++i) {
    if (tags[i] == index) return true;
  }
  return false;
}

bool hasModification(NativeCallbackTable* table, const uint32_t* modifications, int32_t count,
                     const char* key) {
  if (count <= 0 || !modifications) return false;
  uint32_t index = table->modificationIndexForKey(table, key);
  for (int32_t i = 0; i < count; ++i) {
    if (modifications[i] == index) return true;
  }
  return false;
}

// Rainfall thresholds of the biomes, on the scale of the pre-generation's rainfall (the land's
// median lies near 200, a tenth of the land gets less than about 40, another tenth more than 700).
constexpr double kDesertRain = 200.0;
constexpr double kForestRain = 250.0;
constexpr double kRainforestRain = 600.0;

// Season indices are local to the hemisphere: 0 spring, 1 summer, 2 autumn, 3 winter.
constexpr int32_t kAutumn = 2;
constexpr int32_t kWinter = 3;
constexpr int32_t kSpring = 0;

}  // namespace

void qbBiomeGetTagsForPoint(NativeCallbackTable* table, uint16_t* tags, int32_t* tagCount,
                            const double*, const double*, double height, double steepness,
                            double heightValue1, double summerTemperature,
                            double winterTemperature, double summerRainfall,
                            double winterRainfall) {
  if (!table || !tags || !tagCount || !table->biomeTagIndexForName) return;
  double metres = height / kMetre;
  double meanTemperature = (summerTemperature + winterTemperature) * 0.5;
  double rain = (summerRainfall + winterRainfall) * 0.5;

  if (metres < -60.0) {
    addTag(table, tags, tagCount, "ocean");
    if (summerTemperature < -2.0) addTag(table, tags, tagCount, "seaIce");
    return;
  }
  if (metres <= 0.0) {
    addTag(table, tags, tagCount, "shallowWater");
    if (summerTemperature < -2.0) addTag(table, tags, tagCount, "seaIce");
    return;
  }
  if (metres < 6.0) addTag(table, tags, tagCount, "beach");
  if (heightValue1 > 0.5) addTag(table, tags, tagCount, "river");
  if (steepness > 1.2) addTag(table, tags, tagCount, "cliff");
  if (metres > 2600.0) addTag(table, tags, tagCount, "mountain");

  if (summerTemperature < 0.0) {
    addTag(table, tags, tagCount, "polar");
  } else if (meanTemperature < -4.0 || summerTemperature < 8.0) {
    addTag(table, tags, tagCount, "tundra");
  } else if (rain < kDesertRain && meanTemperature > 12.0) {
    addTag(table, tags, tagCount, "desert");
  } else if (meanTemperature > 21.0) {
    addTag(table, tags, tagCount, rain > kRainforestRain ? "tropicalForest" : "savanna");
  } else if (rain > kForestRain) {
    addTag(table, tags, tagCount, "temperateForest");
  } else {
    addTag(table, tags, tagCount, "grassland");
  }
  if (winterTemperature < 0.0 && summerTemperature >= 0.0) {
    addTag(table, tags, tagCount, "seasonalSnow");
  }
}

SurfaceTypeResult qbBiomeGetSurfaceTypeForPoint(
    NativeCallbackTable* table, SurfaceTypeResult previous, const uint16_t* tags,
    int32_t tagCount, const uint32_t* modifications, int32_t modificationCount,
    int32_t fillObjectType, int16_t fillOffset, uint32_t* variations, const double*,
    const double* offsetPoint, double height, double steepness, double, int32_t seasonIndex) {
  SurfaceTypeResult result = previous;
  if (!table || !table->baseTypeIndexForKey || !table->biomeTagIndexForName) return result;
  const char* base = "grass";
  uint8_t vegetation = 0;
  bool seasonal = false;
  double metres = height / kMetre;

  if (hasTag(table, tags, tagCount, "ocean")) {
    base = hasTag(table, tags, tagCount, "seaIce") ? "ice" : "ocean";
  } else if (hasTag(table, tags, tagCount, "shallowWater")) {
    base = hasTag(table, tags, tagCount, "seaIce") ? "ice" : "shallows";
  } else if (hasTag(table, tags, tagCount, "polar")) {
    base = "snow";
  } else if (hasTag(table, tags, tagCount, "cliff") ||
             (hasTag(table, tags, tagCount, "mountain") && steepness > 0.6)) {
    base = "rock";
  } else if (hasTag(table, tags, tagCount, "beach")) {
    base = "beachSand";
  } else if (hasTag(table, tags, tagCount, "river")) {
    base = metres < 40.0 ? "mud" : "riverbed";
  } else if (hasTag(table, tags, tagCount, "mountain")) {
    base = metres > 3600.0 ? "snow" : "rock";
  } else if (hasTag(table, tags, tagCount, "tundra")) {
    base = "tundra";
    vegetation = 40;
  } else if (hasTag(table, tags, tagCount, "desert")) {
    base = "desertSand";
  } else if (hasTag(table, tags, tagCount, "savanna")) {
    base = "dryGrass";
    vegetation = 90;
  } else if (hasTag(table, tags, tagCount, "tropicalForest")) {
    base = "forestFloor";
    vegetation = 250;
  } else if (hasTag(table, tags, tagCount, "temperateForest")) {
    base = "forestFloor";
    vegetation = 200;
  } else {
    base = "grass";
    vegetation = 140;
  }

  // What players did to the ground comes before what grows on it.
  if (fillObjectType > 0 && table->baseTypeForFillObjectType) {
    result.baseType = table->baseTypeForFillObjectType(table, (uint32_t)fillObjectType);
  } else if (fillOffset < 0 || hasModification(table, modifications, modificationCount, "tilled")) {
    result.baseType = table->baseTypeIndexForKey(table, "dirt");
    vegetation = 0;
  } else if (hasModification(table, modifications, modificationCount, "paved")) {
    result.baseType = table->baseTypeIndexForKey(table, "clay");
    vegetation = 0;
  } else {
    result.baseType = table->baseTypeIndexForKey(table, base);
  }
  if (hasModification(table, modifications, modificationCount, "cleared")) vegetation = 0;

  uint16_t count = 0;
  if (variations) {
    bool landSurface = metres > 0.0 && strcmp(base, "ocean") != 0 && strcmp(base, "shallows") != 0;
    if (landSurface && hasTag(table, tags, tagCount, "seasonalSnow")) {
      seasonal = true;
      if (seasonIndex == kWinter) {
        variations[count++] = table->variationIndexForKey(table, "snowCover");
      } else if (seasonIndex == kAutumn) {
        variations[count++] = table->variationIndexForKey(table, "frost");
      }
    }
    if (vegetation >= 140 && seasonIndex == kSpring && offsetPoint &&
        hasTag(table, tags, tagCount, "grassland")) {
      seasonal = true;
      // Flowers on about half of the meadows, in patches.
      double patch = qbNoiseGet(table->noiseA, offsetPoint, 2);
      if (patch > 0.0) variations[count++] = table->variationIndexForKey(table, "flowers");
    }
    if (vegetation >= 200 && seasonIndex == kAutumn &&
        hasTag(table, tags, tagCount, "temperateForest")) {
      seasonal = true;
      variations[count++] = table->variationIndexForKey(table, "fallenLeaves");
    }
    if (strcmp(base, "rock") == 0 && steepness < 1.5 && count < QB_VARIATION_BUFFER_SIZE) {
      variations[count++] = table->variationIndexForKey(table, "scree");
    }
  }
  result.variationCount = count;

  TerrainTypeDefaults defaults = {};
  if (table->baseTypeDefaults) defaults = table->baseTypeDefaults(table, result.baseType);
  result.materialIndex = defaults.material;
  if (count > 0 && table->variationDefaults) {
    TerrainTypeDefaults top = table->variationDefaults(table, variations[0]);
    if (top.material != 0) result.materialIndex = top.material;
  }
  result.surfaceValue = vegetation;
  result.surfaceFlag = seasonal ? 1 : 0;
  return result;
}

namespace {

// The SplitMix64 finaliser: 64 well-mixed bits.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A value in [0, 1) from the face and the spawner's position in the list.
double faceHash(uint64_t faceID, uint32_t spawnerIndex) {
  return (double)(mix64(faceID ^ mix64(spawnerIndex)) >> 11) * (1.0 / 9007199254740992.0);
}

bool hasEveryTag(const ObjectSpawner& spawner, const uint16_t* tags, int32_t tagCount) {
  for (uint16_t r = 0; r < spawner.requiredTagCount; ++r) {
    bool found = false;
    for (int32_t t = 0; t < tagCount && !found; ++t) found = tags[t] == spawner.requiredTags[r];
    if (!found) return false;
  }
  return true;
}

}  // namespace

int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(NativeCallbackTable* table, int32_t count,
                                                             int32_t* typeBuffer, const uint16_t* tags,
                                                             int32_t tagCount, const double*,
                                                             const double*, uint64_t faceID,
                                                             int32_t level, double height, double,
                                                             double) {
  // Spawners of the face's level whose tags and altitudes fit the face's first corner place about
  // their frequency in objects: the whole part always, one more with the chance of the fraction,
  // drawn from a hash of the face, so that every side places the same ones.
  if (!table || !table->objectSpawnersForNative || !typeBuffer || count < 0) return count;
  const ObjectSpawnerList* list = table->objectSpawnersForNative(table);
  if (!list || !list->spawners) return count;
  if (tagCount < 0 || !tags) tagCount = 0;
  for (uint32_t i = 0; i < list->count && count < QB_TRANSIENT_TYPE_BUFFER_SIZE; ++i) {
    const ObjectSpawner& spawner = list->spawners[i];
    if (spawner.level != level) continue;
    if (height < spawner.minAltitude || height > spawner.maxAltitude) continue;
    if (!hasEveryTag(spawner, tags, tagCount)) continue;
    const double whole = floor(spawner.frequency);
    const int32_t n = (int32_t)whole + (faceHash(faceID, i) < spawner.frequency - whole ? 1 : 0);
    for (int32_t k = 0; k < n && count < QB_TRANSIENT_TYPE_BUFFER_SIZE; ++k) {
      typeBuffer[count++] = (int32_t)spawner.objectTypeIndex;
    }
  }
  return count;
}

void qbBiomeInit(NativeCallbackTable*) {
  // The biome functions ask the table for their types by key on every call, so this library keeps
  // no per-world state (several worlds and threads share it).
}

namespace {
// Smoke: an emitter of type "smoke" releases soft puffs that rise, drift with the wind, grow and
// fade. Emitter values: x particles per second, y lifetime in seconds, z start size in metres.
const uint32_t kSmokeType = 0;
const uint32_t kSmokeGroup = 0;
const qbEmitterType kEmitterTypes[1] = {{"smoke", kSmokeType, 0}};

// Vertex: position relative to the origin (3 floats, planet units), then corner u, v, opacity and
// size in metres (4 floats).
const int32_t kSmokeAttributes[2] = {QB_VERTEX_ATTRIBUTE_VEC3, QB_VERTEX_ATTRIBUTE_VEC4};
const qbRenderGroupType kRenderGroupTypes[1] = {
    {"smokeParticles", kSmokeGroup, 2, kSmokeAttributes, NULL, NULL, 1, 1, {0, 0, 0, 0, 0, 0}}};

const double kRiseSpeed = 0.6;          // metres per second
const int kMostPuffsPerCall = 32;

enum { kPosX, kPosY, kPosZ, kVelX, kVelY, kVelZ, kAge, kLifetime, kSize };

void normalise3(double* v) {
  double length = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (length > 0.0) {
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
  }
}

void cross3(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void releasePuff(qbParticleThreadState* state, qbEmitter* emitter) {
  qbParticleState puff;
  memset(&puff, 0, sizeof(puff));
  double up[3] = {emitter->position[0], emitter->position[1], emitter->position[2]};
  normalise3(up);
  for (int i = 0; i < 3; ++i) {
    double jitter = (qbRandGetDouble(state->rand) - 0.5) * 0.3 * kMetre;
    puff.data[kPosX + i] = emitter->position[i] + jitter;
    double spread = (qbRandGetDouble(state->rand) - 0.5) * 0.2;
    puff.data[kVelX + i] = (up[i] * kRiseSpeed + spread) * kMetre;
  }
  puff.data[kLifetime] = emitter->values[1] > 0.0 ? emitter->values[1] : 1.0;
  puff.data[kSize] = emitter->values[2] > 0.0 ? emitter->values[2] : 0.5;
  state->addParticle(state->context, emitter, kSmokeGroup, &puff);
}
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 1; }

const qbEmitterType* qbGetEmitterTypes(void) { return kEmitterTypes; }

int32_t qbGetRenderGroupTypesCount(void) { return 1; }

const qbRenderGroupType* qbGetRenderGroupTypes(void) { return kRenderGroupTypes; }

uint8_t qbEmitterWasAdded(qbParticleThreadState* state, qbEmitter* emitter, uint32_t localTypeID) {
  if (localTypeID != kSmokeType) return 1;
  // A first puff at once, so a new fire smokes from its first frame.
  if (emitter->values[0] > 0.0) releasePuff(state, emitter);
  return 0;
}

void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate* update, qbEmitter* emitter,
                         uint32_t) {
  memcpy(emitter->position, update->position, sizeof(emitter->position));
  memcpy(emitter->rotation, update->rotation, sizeof(emitter->rotation));
  memcpy(emitter->values, update->values, sizeof(emitter->values));
  emitter->scriptBool = update->scriptBool;
}

void qbUpdateEmitter(qbParticleThreadState* state, qbEmitter* emitter, uint32_t localTypeID,
                     double dt) {
  if (localTypeID != kSmokeType || emitter->finished || emitter->values[0] <= 0.0) return;
  double expected = emitter->values[0] * dt;
  int count = (int)floor(expected);
  if (qbRandGetDouble(state->rand) < expected - floor(expected)) ++count;
  if (count > kMostPuffsPerCall) count = kMostPuffsPerCall;
  for (int i = 0; i < count; ++i) releasePuff(state, emitter);
}

uint8_t qbUpdateParticle(qbParticleThreadState* state, qbEmitter*, qbParticleState* particle,
                         uint32_t localRenderGroupID, double dt, const double* origin,
                         float* vertices) {
  if (localRenderGroupID != kSmokeGroup) return 0;
  double* d = particle->data;
  d[kAge] += dt;
  if (d[kAge] >= d[kLifetime]) return 0;
  for (int i = 0; i < 3; ++i) d[kPosX + i] += (d[kVelX + i] + state->windVelocity[i]) * dt;

  // A square facing the camera: its right and up edges are perpendicular to the view direction.
  double toCamera[3] = {state->cameraPosition[0] - d[kPosX], state->cameraPosition[1] - d[kPosY],
                        state->cameraPosition[2] - d[kPosZ]};
  normalise3(toCamera);
  double up[3] = {d[kPosX], d[kPosY], d[kPosZ]};
  normalise3(up);
  double right[3];
  cross3(toCamera, up, right);
  if (right[0] * right[0] + right[1] * right[1] + right[2] * right[2] < 1e-24) {
    const double xAxis[3] = {1.0, 0.0, 0.0};
    cross3(toCamera, xAxis, right);
  }
  normalise3(right);
  double edgeUp[3];
  cross3(right, toCamera, edgeUp);
  normalise3(edgeUp);

  double life = d[kAge] / d[kLifetime];
  double sizeMetres = d[kSize] * (1.0 + 2.0 * life);
  double half = 0.5 * sizeMetres * kMetre;
  float opacity = (float)(life < 0.1 ? life * 10.0 : (1.0 - life) / 0.9);
  static const double kCorners[4][2] = {{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}};
  for (int corner = 0; corner < 4; ++corner) {
    float* v = vertices + corner * 7;
    for (int i = 0; i < 3; ++i) {
      double p = d[kPosX + i] - origin[i] + (kCorners[corner][0] * right[i] +
                                             kCorners[corner][1] * edgeUp[i]) * half;
      v[i] = (float)p;
    }
    v[3] = (float)(kCorners[corner][0] * 0.5 + 0.5);
    v[4] = (float)(kCorners[corner][1] * 0.5 + 0.5);
    v[5] = opacity;
    v[6] = (float)sizeMetres;
  }
  return 1;
}
