// A mod that declares the twin's render group "smokeParticles" again with a narrower vertex (one
// vec3: stride 12), and an emitter type of its own, "narrowPuff", whose particles use it. Placed
// after the twin, its declaration replaces the twin's, whose particles write 32 bytes a vertex.
// Emitter values: x particles added when the emitter is added; y their lifetime in updates.
// Each particle writes its 4 vertices as its position relative to the origin.
#include <string.h>

#include "NativeInterface.h"

namespace {
const uint32_t kPuff = 1;
const uint32_t kGroup = 2;
const qbEmitterType kTypes[1] = {{"narrowPuff", kPuff, 0}};
const int32_t kKinds[1] = {QB_VERTEX_ATTRIBUTE_VEC3};
const qbRenderGroupType kGroups[1] = {
    {"smokeParticles", kGroup, 1, kKinds, NULL, NULL, 0, 1, {0, 0, 0, 0, 0, 0}}};
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 1; }
const qbEmitterType* qbGetEmitterTypes(void) { return kTypes; }
int32_t qbGetRenderGroupTypesCount(void) { return 1; }
const qbRenderGroupType* qbGetRenderGroupTypes(void) { return kGroups; }

uint8_t qbEmitterWasAdded(qbParticleThreadState* state, qbEmitter* emitter, uint32_t) {
  for (int i = 0; i < (int)emitter->values[0]; ++i) {
    qbParticleState particle;
    memset(&particle, 0, sizeof(particle));
    particle.data[0] = emitter->values[1];
    memcpy(&particle.data[1], emitter->position, sizeof(emitter->position));
    state->addParticle(state->context, emitter, kGroup, &particle);
  }
  return 0;
}

void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate*, qbEmitter*, uint32_t) {}
void qbUpdateEmitter(qbParticleThreadState*, qbEmitter*, uint32_t, double) {}

uint8_t qbUpdateParticle(qbParticleThreadState*, qbEmitter*, qbParticleState* particle, uint32_t,
                         double, const double* origin, float* vertices) {
  for (int corner = 0; corner < 4; ++corner) {
    for (int i = 0; i < 3; ++i) vertices[corner * 3 + i] = (float)(particle->data[1 + i] - origin[i]);
  }
  particle->data[0] -= 1.0;
  return particle->data[0] > 0.0 ? 1 : 0;
}
