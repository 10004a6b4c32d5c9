/*
 * NativeInterface.h: the binary contract between the engine and the native libraries.
 *
 * Shared by the engine, the maker's shared library ZIDuzidu, the game's base library ZORidezud and
 * every native mod library. Plain C (C11 or C++), little-endian records with natural alignment on a
 * 64-bit target. The libraries are built separately from the engine, so the sizes and offsets
 * below are the interface and are checked at compile time.
 *
 * Every native function is looked up by name (see QB_MOD_FUNCTION_NAMES) and is optional in a mod
 * library. Including this header in a library declares the exports with default visibility, so a
 * library built with -fvisibility=hidden exports exactly the qb functions it defines.
 */
#ifndef PELMORA_NATIVE_INTERFACE_H
#define PELMORA_NATIVE_INTERFACE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QB_EXTERN_C extern "C"
#define QB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#include <stdbool.h>
#define QB_EXTERN_C
#define QB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(_WIN32)
#define QB_EXPORT QB_EXTERN_C __declspec(dllexport)
#else
#define QB_EXPORT QB_EXTERN_C __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------------------------------------
 * Opaque handles of ZIDuzidu and the world-generation option block (defined by the engine's
 * WorldGenOptions.h; native code receives it by pointer).
 * --------------------------------------------------------------------------------------------- */
typedef struct qbNoise qbNoise; /* seeded gradient noise, read-only after creation */
typedef struct qbRand qbRand;   /* seeded random generator, one thread at a time */
struct WorldGenOptions;

/* Buffer sizes the engine hands to the biome and transient-object functions. */
#define QB_BIOME_TAG_BUFFER_SIZE 32
#define QB_VARIATION_BUFFER_SIZE 32
#define QB_TRANSIENT_TYPE_BUFFER_SIZE 50

/* ------------------------------------------------------------------------------------------------
 * Terrain records
 * --------------------------------------------------------------------------------------------- */

/* Defaults of a terrain base type or variation, returned by value (12 bytes). */
typedef struct TerrainTypeDefaults {
  uint32_t material;            /* 0 */
  uint32_t decalGroupTypeIndex; /* 4 */
  uint8_t pathDifficultyIndex;  /* 8 */
  uint8_t padding[3];
} TerrainTypeDefaults;

/* Result of qbBiomeGetSurfaceTypeForPoint, returned by value (20 bytes). */
typedef struct SurfaceTypeResult {
  uint32_t baseType;       /* 0 */
  uint16_t variationCount; /* 4 */
  uint16_t padding0;
  uint32_t materialIndex; /* 8 */
  uint32_t surfaceValue;  /* 12 */
  uint8_t surfaceFlag;    /* 16 */
  uint8_t padding1[3];
} SurfaceTypeResult;

/* One spawner of transient objects as the scripts define it (56 bytes). */
typedef struct ObjectSpawner {
  uint32_t objectTypeIndex;     /* 0 */
  uint16_t level;               /* 4 */
  uint16_t requiredTagCount;    /* 6 */
  const uint16_t* requiredTags; /* 8 */
  uint8_t reserved[16];         /* 16, zero */
  double frequency;             /* 32 */
  double minAltitude;           /* 40 */
  double maxAltitude;           /* 48 */
} ObjectSpawner;

/* What objectSpawnersForNative returns: the count beside the contiguous array. */
typedef struct ObjectSpawnerList {
  uint32_t count;
  uint32_t padding;
  const ObjectSpawner* spawners;
} ObjectSpawnerList;

typedef struct NativeCallbackTable NativeCallbackTable;

typedef uint16_t (*qbBiomeTagIndexForNameFn)(NativeCallbackTable* table, const char* name);
typedef uint32_t (*qbIndexForKeyFn)(NativeCallbackTable* table, const char* key);
typedef TerrainTypeDefaults (*qbTypeDefaultsFn)(NativeCallbackTable* table, uint32_t index);
typedef uint32_t (*qbBaseTypeForFillObjectTypeFn)(NativeCallbackTable* table, uint32_t index);
typedef const ObjectSpawnerList* (*qbObjectSpawnersForNativeFn)(NativeCallbackTable* table);

/* The per-thread native context (128 bytes = 16 pointer slots). Its address is what terrain
 * initialisation, the object manager's initialisation and every qbBiomeInit receive; the
 * "two-pointer" context of some callers is its first two slots. */
struct NativeCallbackTable {
  void* terrainGenerator;                               /* 0 */
  void* objectManager;                                  /* 8 */
  qbBiomeTagIndexForNameFn biomeTagIndexForName;        /* 16 */
  qbIndexForKeyFn baseTypeIndexForKey;                  /* 24 */
  qbIndexForKeyFn variationIndexForKey;                 /* 32 */
  qbIndexForKeyFn modificationIndexForKey;              /* 40 */
  qbIndexForKeyFn objectTypeIndexForName;               /* 48 */
  qbIndexForKeyFn materialIndexForName;                 /* 56 */
  qbIndexForKeyFn decalGroupIndexForKey;                /* 64 */
  qbTypeDefaultsFn baseTypeDefaults;                    /* 72 */
  qbTypeDefaultsFn variationDefaults;                   /* 80 */
  qbBaseTypeForFillObjectTypeFn baseTypeForFillObjectType; /* 88 */
  qbRand* rand;                                         /* 96 */
  qbNoise* noiseA;                                      /* 104 */
  qbNoise* noiseB;                                      /* 112 */
  qbObjectSpawnersForNativeFn objectSpawnersForNative;  /* 120 */
};

/* ------------------------------------------------------------------------------------------------
 * Particle records
 * --------------------------------------------------------------------------------------------- */

/* Returned in an array by qbGetEmitterTypes (16 bytes each). */
typedef struct qbEmitterType {
  const char* name;     /* 0 */
  uint32_t localTypeID; /* 8 */
  uint32_t unused;      /* 12 */
} qbEmitterType;

/* Vertex attribute kinds of a render group. */
enum {
  QB_VERTEX_ATTRIBUTE_FLOAT = 0,
  QB_VERTEX_ATTRIBUTE_VEC2 = 1,
  QB_VERTEX_ATTRIBUTE_VEC3 = 2,
  QB_VERTEX_ATTRIBUTE_VEC4 = 3
};

/* Returned in an array by qbGetRenderGroupTypes (48 bytes each). */
typedef struct qbRenderGroupType {
  const char* name;                 /* 0, also the shader's name */
  uint32_t localRenderGroupID;      /* 8 */
  int32_t vertexAttributeCount;     /* 12 */
  const int32_t* vertexAttributes;  /* 16 */
  const char* texture0;             /* 24, path of "t0" or null */
  const char* texture1;             /* 32, path of "t1" or null */
  uint8_t drawInReflections;        /* 40 */
  uint8_t drawInFirstParticleSlot;  /* 41 */
  uint8_t unused[6];
} qbRenderGroupType;

/* The emitter as a library sees it: the emitter record from its offset 8 on (168 bytes). */
typedef struct qbEmitter {
  uint32_t index;          /* 8 in ParticleEmitterAdd */
  uint8_t finished;        /* 12 */
  uint8_t zero0[3];
  double position[3];      /* 16 */
  double rotation[9];      /* 40 */
  uint8_t zero1[16];       /* 112 */
  double values[4];        /* 128 */
  int32_t scriptBool;      /* 160 */
  int32_t globalTypeIndex; /* 164 */
  uint8_t zero2[8];        /* 168 */
} qbEmitter;

/* How an emitter is requested and stored (176 bytes). */
typedef struct ParticleEmitterAdd {
  uint32_t emitterID; /* 0 */
  uint32_t zero;      /* 4 */
  qbEmitter emitter;  /* 8 */
} ParticleEmitterAdd;

/* An emitter update as a library sees it: the update record from its offset 8 on (136 bytes). */
typedef struct qbEmitterUpdate {
  double position[3]; /* 8 in ParticleEmitterUpdate */
  double rotation[9]; /* 32 */
  double values[4];   /* 104 */
  uint8_t scriptBool; /* 136 */
  uint8_t zero[7];
} qbEmitterUpdate;

typedef struct ParticleEmitterUpdate {
  uint32_t emitterID;     /* 0 */
  uint32_t zero;          /* 4 */
  qbEmitterUpdate update; /* 8 */
} ParticleEmitterUpdate;

/* A particle's state: 144 bytes owned by the library's code, copied into the pool on add. */
typedef struct qbParticleState {
  double data[16];   /* 0 */
  uint8_t extra[16]; /* 128 */
} qbParticleState;

typedef void (*qbAddParticleFn)(void* context, qbEmitter* emitter, uint32_t localRenderGroupID,
                                const qbParticleState* state);

/* The particle thread's shared state handed to every particle call. */
typedef struct qbParticleThreadState {
  void* context;               /* 0, passed back to addParticle */
  qbAddParticleFn addParticle; /* 8 */
  qbRand* rand;                /* 16 */
  qbNoise* noise;              /* 24 */
  double cameraPosition[3];    /* 32 */
  double windVelocity[3];      /* 56 */
  double windStrength;         /* 80, the world's wind strength x 0.4 */
  double worldTime;            /* 88 */
  int32_t step;                /* 96 */
  int32_t padding;
} qbParticleThreadState;

/* ------------------------------------------------------------------------------------------------
 * Function types of the native libraries (pointers to three doubles are points)
 * --------------------------------------------------------------------------------------------- */
typedef void (*qbHeightInitFn)(qbNoise* noiseA, qbNoise* noiseB,
                               const struct WorldGenOptions* options);
typedef bool (*qbReplacesPreviousHeightFn)(void);
typedef double* (*qbHeightGetFn)(double* out4, const double* previous4, qbNoise* noiseA,
                                 qbNoise* noiseB, const double* normalizedPoint,
                                 const double* offsetPoint, const struct WorldGenOptions* options,
                                 double riverValue, double riverDistance);
typedef void (*qbRainfallGetFn)(qbNoise* noiseA, const double* normalizedPoint,
                                const double* offsetPoint, const struct WorldGenOptions* options,
                                double heightValue1, double rainfallInput0, double rainfallInput1,
                                double height, double* rainfall0, double* rainfall1);
typedef void (*qbBiomeGetTagsForPointFn)(NativeCallbackTable* table, uint16_t* tags,
                                         int32_t* tagCount, const double* normalizedPoint,
                                         const double* scaledPoint, double height,
                                         double steepness, double heightValue1,
                                         double summerTemperature, double winterTemperature,
                                         double summerRainfall, double winterRainfall);
typedef SurfaceTypeResult (*qbBiomeGetSurfaceTypeForPointFn)(
    NativeCallbackTable* table, SurfaceTypeResult previous, const uint16_t* tags, int32_t tagCount,
    const uint32_t* modifications, int32_t modificationCount, int32_t fillObjectType,
    int16_t fillOffset, uint32_t* variations, const double* normalizedPoint,
    const double* offsetPoint, double height, double steepness, double heightValue1,
    int32_t seasonIndex);
typedef int32_t (*qbBiomeGetTransientGameObjectTypesForFaceSubdivisionFn)(
    NativeCallbackTable* table, int32_t count, int32_t* typeBuffer, const uint16_t* tags,
    int32_t tagCount, const double* centerNormalized, const double* offsetCenter, uint64_t faceID,
    int32_t level, double height, double steepness, double heightValue1);
typedef void (*qbBiomeInitFn)(NativeCallbackTable* table);

typedef int32_t (*qbGetEmitterTypesCountFn)(void);
typedef const qbEmitterType* (*qbGetEmitterTypesFn)(void);
typedef int32_t (*qbGetRenderGroupTypesCountFn)(void);
typedef const qbRenderGroupType* (*qbGetRenderGroupTypesFn)(void);
typedef uint8_t (*qbEmitterWasAddedFn)(qbParticleThreadState* state, qbEmitter* emitter,
                                       uint32_t localTypeID);
typedef void (*qbEmitterWasUpdatedFn)(qbParticleThreadState* state, qbEmitterUpdate* update,
                                      qbEmitter* emitter, uint32_t localTypeID);
typedef void (*qbUpdateEmitterFn)(qbParticleThreadState* state, qbEmitter* emitter,
                                  uint32_t localTypeID, double dt);
typedef uint8_t (*qbUpdateParticleFn)(qbParticleThreadState* state, qbEmitter* emitter,
                                      qbParticleState* particle, uint32_t localRenderGroupID,
                                      double dt, const double* origin, float* vertices);

/* The 14 names of which a mod library must export at least one to stay loaded, in this order.
 * Use as QB_MOD_FUNCTION_NAMES(X) with X(name). qbHeightInit and qbReplacesPreviousHeight are looked
 * up by the components that need them but do not count. */
#define QB_MOD_FUNCTION_NAMES(X)                                                                 \
  X(qbGetEmitterTypesCount)                                                                      \
  X(qbGetEmitterTypes)                                                                           \
  X(qbGetRenderGroupTypesCount)                                                                  \
  X(qbGetRenderGroupTypes)                                                                       \
  X(qbEmitterWasAdded)                                                                           \
  X(qbEmitterWasUpdated)                                                                         \
  X(qbUpdateEmitter)                                                                             \
  X(qbUpdateParticle)                                                                            \
  X(qbBiomeInit)                                                                                 \
  X(qbBiomeGetTagsForPoint)                                                                      \
  X(qbBiomeGetSurfaceTypeForPoint)                                                               \
  X(qbBiomeGetTransientGameObjectTypesForFaceSubdivision)                                        \
  X(qbHeightGet)                                                                                 \
  X(qbRainfallGet)
#define QB_MOD_FUNCTION_NAME_COUNT 14

/* ------------------------------------------------------------------------------------------------
 * Function types of ZIDuzidu
 * --------------------------------------------------------------------------------------------- */
typedef void (*qbLogFunction)(const char* format, va_list args);
typedef void (*qbSetLogFunctionFn)(qbLogFunction function);
typedef void (*qbLogFn)(const char* format, ...);
typedef qbNoise* (*qbNoiseNewFn)(int32_t seed, double persistence);
typedef double (*qbNoiseGetFn)(const qbNoise* noise, const double* point, int32_t octaves);
typedef void (*qbNoiseDeleteFn)(qbNoise* noise);
typedef qbRand* (*qbRandNewFn)(int32_t seed);
typedef void (*qbRandDeleteFn)(qbRand* rand);
typedef uint32_t (*qbRandGetUInt32Fn)(qbRand* rand);
typedef double (*qbRandGetDoubleFn)(qbRand* rand);
typedef double* (*qbVec3MulFn)(double* out, const double* in, double factor);

/* ------------------------------------------------------------------------------------------------
 * Declarations. A native library defines the qb functions it wants to offer; these declarations
 * give the definitions their exact types and export them. ZIDuzidu's functions are called by the
 * native libraries that link against it; the engine looks them up at run time instead.
 * --------------------------------------------------------------------------------------------- */
#ifndef QB_NO_DECLARATIONS
/* ZIDuzidu */
QB_EXPORT void qbSetLogFunction(qbLogFunction function);
/* Formats like printf and hands the text to the engine's log hook; nothing when none is set. */
QB_EXPORT void qbLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
QB_EXPORT qbNoise* qbNoiseNew(int32_t seed, double persistence);
QB_EXPORT double qbNoiseGet(const qbNoise* noise, const double* point, int32_t octaves);
QB_EXPORT void qbNoiseDelete(qbNoise* noise);
QB_EXPORT qbRand* qbRandNew(int32_t seed);
QB_EXPORT void qbRandDelete(qbRand* rand);
/* The next 32 random bits of the generator's sequence. */
QB_EXPORT uint32_t qbRandGetUInt32(qbRand* rand);
/* The next random real in [0, 1). */
QB_EXPORT double qbRandGetDouble(qbRand* rand);
QB_EXPORT double* qbVec3Mul(double* out, const double* in, double factor);

/* Native libraries of the game and its mods */
QB_EXPORT void qbHeightInit(qbNoise* noiseA, qbNoise* noiseB,
                            const struct WorldGenOptions* options);
QB_EXPORT bool qbReplacesPreviousHeight(void);
QB_EXPORT double* qbHeightGet(double* out4, const double* previous4, qbNoise* noiseA,
                              qbNoise* noiseB, const double* normalizedPoint,
                              const double* offsetPoint, const struct WorldGenOptions* options,
                              double riverValue, double riverDistance);
QB_EXPORT void qbRainfallGet(qbNoise* noiseA, const double* normalizedPoint,
                             const double* offsetPoint, const struct WorldGenOptions* options,
                             double heightValue1, double rainfallInput0, double rainfallInput1,
                             double height, double* rainfall0, double* rainfall1);
QB_EXPORT void qbBiomeGetTagsForPoint(NativeCallbackTable* table, uint16_t* tags,
                                      int32_t* tagCount, const double* normalizedPoint,
                                      const double* scaledPoint, double height, double steepness,
                                      double heightValue1, double summerTemperature,
                                      double winterTemperature, double summerRainfall,
                                      double winterRainfall);
QB_EXPORT SurfaceTypeResult qbBiomeGetSurfaceTypeForPoint(
    NativeCallbackTable* table, SurfaceTypeResult previous, const uint16_t* tags, int32_t tagCount,
    const uint32_t* modifications, int32_t modificationCount, int32_t fillObjectType,
    int16_t fillOffset, uint32_t* variations, const double* normalizedPoint,
    const double* offsetPoint, double height, double steepness, double heightValue1,
    int32_t seasonIndex);
QB_EXPORT int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(
    NativeCallbackTable* table, int32_t count, int32_t* typeBuffer, const uint16_t* tags,
    int32_t tagCount, const double* centerNormalized, const double* offsetCenter, uint64_t faceID,
    int32_t level, double height, double steepness, double heightValue1);
QB_EXPORT void qbBiomeInit(NativeCallbackTable* table);
QB_EXPORT int32_t qbGetEmitterTypesCount(void);
QB_EXPORT const qbEmitterType* qbGetEmitterTypes(void);
QB_EXPORT int32_t qbGetRenderGroupTypesCount(void);
QB_EXPORT const qbRenderGroupType* qbGetRenderGroupTypes(void);
QB_EXPORT uint8_t qbEmitterWasAdded(qbParticleThreadState* state, qbEmitter* emitter,
                                    uint32_t localTypeID);
QB_EXPORT void qbEmitterWasUpdated(qbParticleThreadState* state, qbEmitterUpdate* update,
                                   qbEmitter* emitter, uint32_t localTypeID);
QB_EXPORT void qbUpdateEmitter(qbParticleThreadState* state, qbEmitter* emitter,
                               uint32_t localTypeID, double dt);
QB_EXPORT uint8_t qbUpdateParticle(qbParticleThreadState* state, qbEmitter* emitter,
                                   qbParticleState* particle, uint32_t localRenderGroupID,
                                   double dt, const double* origin, float* vertices);
#endif /* QB_NO_DECLARATIONS */

/* ------------------------------------------------------------------------------------------------
 * Layout checks
 * --------------------------------------------------------------------------------------------- */
QB_STATIC_ASSERT(sizeof(void*) == 8, "the native interface is defined for 64-bit targets");
QB_STATIC_ASSERT(sizeof(TerrainTypeDefaults) == 12, "TerrainTypeDefaults is 12 bytes");
QB_STATIC_ASSERT(offsetof(TerrainTypeDefaults, decalGroupTypeIndex) == 4, "layout");
QB_STATIC_ASSERT(offsetof(TerrainTypeDefaults, pathDifficultyIndex) == 8, "layout");
QB_STATIC_ASSERT(sizeof(SurfaceTypeResult) == 20, "SurfaceTypeResult is 20 bytes");
QB_STATIC_ASSERT(offsetof(SurfaceTypeResult, variationCount) == 4, "layout");
QB_STATIC_ASSERT(offsetof(SurfaceTypeResult, materialIndex) == 8, "layout");
QB_STATIC_ASSERT(offsetof(SurfaceTypeResult, surfaceValue) == 12, "layout");
QB_STATIC_ASSERT(offsetof(SurfaceTypeResult, surfaceFlag) == 16, "layout");
QB_STATIC_ASSERT(sizeof(ObjectSpawner) == 56, "ObjectSpawner is 56 bytes");
QB_STATIC_ASSERT(offsetof(ObjectSpawner, requiredTags) == 8, "layout");
QB_STATIC_ASSERT(offsetof(ObjectSpawner, frequency) == 32, "layout");
QB_STATIC_ASSERT(offsetof(ObjectSpawner, maxAltitude) == 48, "layout");
QB_STATIC_ASSERT(sizeof(ObjectSpawnerList) == 16, "layout");
QB_STATIC_ASSERT(offsetof(ObjectSpawnerList, spawners) == 8, "layout");
QB_STATIC_ASSERT(sizeof(NativeCallbackTable) == 128, "NativeCallbackTable is 16 slots");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, objectManager) == 8, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, biomeTagIndexForName) == 16, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, objectTypeIndexForName) == 48, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, materialIndexForName) == 56, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, baseTypeDefaults) == 72, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, baseTypeForFillObjectType) == 88, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, rand) == 96, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, noiseA) == 104, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, noiseB) == 112, "layout");
QB_STATIC_ASSERT(offsetof(NativeCallbackTable, objectSpawnersForNative) == 120, "layout");
QB_STATIC_ASSERT(sizeof(qbEmitterType) == 16, "emitter type record is 16 bytes");
QB_STATIC_ASSERT(offsetof(qbEmitterType, localTypeID) == 8, "layout");
QB_STATIC_ASSERT(sizeof(qbRenderGroupType) == 48, "render group record is 48 bytes");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, vertexAttributeCount) == 12, "layout");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, vertexAttributes) == 16, "layout");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, texture0) == 24, "layout");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, texture1) == 32, "layout");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, drawInReflections) == 40, "layout");
QB_STATIC_ASSERT(offsetof(qbRenderGroupType, drawInFirstParticleSlot) == 41, "layout");
QB_STATIC_ASSERT(sizeof(ParticleEmitterAdd) == 176, "emitter record is 176 bytes");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, finished) == 12,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, position) == 16,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, rotation) == 40,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, values) == 128,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, scriptBool) == 160,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterAdd, emitter) + offsetof(qbEmitter, globalTypeIndex) ==
                     164,
                 "layout");
QB_STATIC_ASSERT(sizeof(ParticleEmitterUpdate) == 144, "emitter update record is 144 bytes");
QB_STATIC_ASSERT(offsetof(ParticleEmitterUpdate, update) + offsetof(qbEmitterUpdate, rotation) ==
                     32,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterUpdate, update) + offsetof(qbEmitterUpdate, values) ==
                     104,
                 "layout");
QB_STATIC_ASSERT(offsetof(ParticleEmitterUpdate, update) + offsetof(qbEmitterUpdate, scriptBool) ==
                     136,
                 "layout");
QB_STATIC_ASSERT(sizeof(qbParticleState) == 144, "particle state is 144 bytes");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, rand) == 16, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, noise) == 24, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, cameraPosition) == 32, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, windVelocity) == 56, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, windStrength) == 80, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, worldTime) == 88, "layout");
QB_STATIC_ASSERT(offsetof(qbParticleThreadState, step) == 96, "layout");

#ifdef __cplusplus
/* The 14 names as an array, for engine code. */
#define QB_NAME_STRING_ENTRY(name) #name,
inline constexpr const char* kQBModFunctionNames[QB_MOD_FUNCTION_NAME_COUNT] = {
    QB_MOD_FUNCTION_NAMES(QB_NAME_STRING_ENTRY)};
#undef QB_NAME_STRING_ENTRY
#endif

#endif /* PELMORA_NATIVE_INTERFACE_H */
