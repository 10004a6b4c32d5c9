// ZORidezud: the game's base native library.
//
// This first version is a plain, deterministic world: a smooth sphere at sea level, the climate the
// pre-generation already worked out, one biome, no transient objects and no particle emitters of
// its own. The planet's rules (heights, rainfall, biomes, transient objects, emitters) replace these
// bodies later; every function already takes exactly the arguments its caller passes and returns a
// value the caller can use.

#include "NativeInterface.h"

namespace {
// The one biome tag every point carries for now.
constexpr const char* kBaseBiomeTag = "temperate";
}  // namespace

void qbHeightInit(qbNoise*, qbNoise*, const struct WorldGenOptions*) {
  // Nothing to prepare while the height is flat.
}

double* qbHeightGet(double* out4, const double*, qbNoise*, qbNoise*, const double*, const double*,
                    const struct WorldGenOptions*, double, double) {
  // The base library starts the height chain, so it ignores the previous result: sea level
  // everywhere, no further values.
  if (!out4) return out4;
  out4[0] = 0.0;
  out4[1] = 0.0;
  out4[2] = 0.0;
  out4[3] = 0.0;
  return out4;
}

void qbRainfallGet(qbNoise*, const double*, const double*, const struct WorldGenOptions*, double,
                   double rainfallInput0, double rainfallInput1, double, double* rainfall0,
                   double* rainfall1) {
  // The pre-generated rainfall stands as it is.
  if (rainfall0) *rainfall0 = rainfallInput0;
  if (rainfall1) *rainfall1 = rainfallInput1;
}

void qbBiomeGetTagsForPoint(NativeCallbackTable* table, uint16_t* tags, int32_t* tagCount,
                            const double*, const double*, double, double, double, double, double,
                            double, double) {
  if (!table || !tags || !tagCount || !table->biomeTagIndexForName) return;
  if (*tagCount < 0 || *tagCount >= QB_BIOME_TAG_BUFFER_SIZE) return;
  tags[*tagCount] = table->biomeTagIndexForName(table, kBaseBiomeTag);
  *tagCount += 1;
}

SurfaceTypeResult qbBiomeGetSurfaceTypeForPoint(NativeCallbackTable*, SurfaceTypeResult previous,
                                                const uint16_t*, int32_t, const uint32_t*, int32_t,
                                                int32_t, int16_t, uint32_t*, const double*,
                                                const double*, double, double, double, int32_t) {
  // One surface everywhere: the first base type, as the chain started it.
  return previous;
}

int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(NativeCallbackTable*, int32_t count,
                                                             int32_t*, const uint16_t*, int32_t,
                                                             const double*, const double*,
                                                             uint64_t, int32_t, double, double,
                                                             double) {
  // No transient objects yet: the buffer is left as it is.
  return count;
}

void qbBiomeInit(NativeCallbackTable*) {
  // Nothing to look up while there is one biome and no objects.
}

namespace {
// Returned with a count of zero, so nobody reads it; it exists so the pointer is never null.
const qbEmitterType kNoEmitterTypes[1] = {{"", 0, 0}};
const qbRenderGroupType kNoRenderGroupTypes[1] = {};
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 0; }

const qbEmitterType* qbGetEmitterTypes(void) { return kNoEmitterTypes; }

int32_t qbGetRenderGroupTypesCount(void) { return 0; }

const qbRenderGroupType* qbGetRenderGroupTypes(void) { return kNoRenderGroupTypes; }

uint8_t qbEmitterWasAdded(qbParticleThreadState*, qbEmitter*, uint32_t) {
  // No emitter type of this library makes particles yet, so an emitter is finished at once.
  return 1;
}

void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate*, qbEmitter*, uint32_t) {}

void qbUpdateEmitter(qbParticleThreadState*, qbEmitter* emitter, uint32_t, double) {
  if (emitter) emitter->finished = 1;
}

uint8_t qbUpdateParticle(qbParticleThreadState*, qbEmitter*, qbParticleState*, uint32_t, double,
                         const double*, float*) {
  // This library never adds particles; one handed to it is not kept.
  return 0;
}
