// A mod that owns an emitter type but lacks qbUpdateParticle: the engine must not use it.
#include "NativeInterface.h"

namespace {
const qbEmitterType kTypes[1] = {{"stuckSmoke", 0, 0}};
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 1; }
const qbEmitterType* qbGetEmitterTypes(void) { return kTypes; }
uint8_t qbEmitterWasAdded(qbParticleThreadState*, qbEmitter*, uint32_t) { return 0; }
void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate*, qbEmitter*, uint32_t) {}
void qbUpdateEmitter(qbParticleThreadState*, qbEmitter*, uint32_t, double) {}
