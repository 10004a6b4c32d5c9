/* World-generation options: the fixed 208-byte block that the engine hands unchanged to the
 * native libraries' height functions. Shared by the engine and native libraries; plain C. */
#ifndef PELMORA_WORLD_GEN_OPTIONS_H
#define PELMORA_WORLD_GEN_OPTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WorldGenVec3 {
  double x, y, z;
} WorldGenVec3;

typedef struct WorldGenVec4 {
  double x, y, z, w;
} WorldGenVec4;

struct WorldGenOptions {
  double heightOffset;      /* unchanged from the scripts; 0 when absent */
  double rainfall;          /* mapped rainfall slider; 1 when absent */
  double temperatureOffset; /* (slider - 0.5) * 40; 0 when absent */
  WorldGenVec3 scales;      /* mapped scale sliders (y doubled) */
  WorldGenVec3 influences;  /* mapped influence sliders (y quartered, z doubled) */
  WorldGenVec4 userDataA;   /* unchanged from the scripts */
  WorldGenVec4 userDataB;
  WorldGenVec4 userDataC;
  WorldGenVec4 userDataD;
  /* Heap copy of the scripts' userDataP string (no terminating zero), or NULL. The holder of the
   * block frees it once with free(); copies handed to native calls share it and do not own it. */
  unsigned char* userDataP;
};
typedef struct WorldGenOptions WorldGenOptions;

#ifdef __cplusplus
}
#define PELMORA_WGO_STATIC_ASSERT static_assert
#else
#define PELMORA_WGO_STATIC_ASSERT _Static_assert
#endif

PELMORA_WGO_STATIC_ASSERT(sizeof(void*) == 8, "WorldGenOptions needs 8-byte pointers");
PELMORA_WGO_STATIC_ASSERT(sizeof(struct WorldGenOptions) == 208, "WorldGenOptions is 208 bytes");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, heightOffset) == 0, "heightOffset");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, rainfall) == 8, "rainfall");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, temperatureOffset) == 16,
                          "temperatureOffset");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, scales) == 24, "scales");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, influences) == 48, "influences");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, userDataA) == 72, "userDataA");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, userDataB) == 104, "userDataB");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, userDataC) == 136, "userDataC");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, userDataD) == 168, "userDataD");
PELMORA_WGO_STATIC_ASSERT(offsetof(struct WorldGenOptions, userDataP) == 200, "userDataP");

#undef PELMORA_WGO_STATIC_ASSERT

#endif
