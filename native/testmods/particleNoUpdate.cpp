// A mod that owns an emitter type but lacks qbUpdateParticle: the engine must not use it. Its
// render group "flatSmoke" (the smoke's vertex layout, neither the cube nor the early flag) is
// registered all the same: render groups do not depend on emitter types.
#include <stddef.h>

#include "NativeInterface.h"

namespace {
const qbEmitterType kTypes[1] = {{"stuckSmoke", 0, 0}};
const int32_t kKinds[2] = {QB_VERTEX_ATTRIBUTE_VEC3, QB_VERTEX_ATTRIBUTE_VEC4};
const qbRenderGroupType kGroups[1] = {{"flatSmoke", 0, 2, kKinds, NULL, NULL, 0, 0, {0, 0, 0, 0, 0, 0}}};
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 1; }
const qbEmitterType* qbGetEmitterTypes(void) { return kTypes; }
int32_t qbGetRenderGroupTypesCount(void) { return 1; }
const qbRenderGroupType* qbGetRenderGroupTypes(void) { return kGroups; }
uint8_t qbEmitterWasAdded(qbParticleThreadState*, qbEmitter*, uint32_t) { return 0; }
void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate*, qbEmitter*, uint32_t) {}
void qbUpdateEmitter(qbParticleThreadState*, qbEmitter*, uint32_t, double) {}
