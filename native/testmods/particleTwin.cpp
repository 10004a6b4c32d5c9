// A mod that declares the base library's "smoke" emitter again, plus one of its own, so the later
// library owns "smoke". Its particles are controlled by the emitter values, for tests of the
// particle thread:
//   x: particles added when the emitter is added; y: their lifetime in updates (a particle is
//   dropped by its y-th update);
//   z: nonzero makes qbEmitterWasAdded report the emitter finished; w: particles added per update
//   (a negative w makes qbUpdateEmitter throw, as a faulty library might).
// Each particle writes its 4 vertices as (position relative to the origin, 3 floats; the marker
// 7.0; the dt of the call; the particle's serial number; its update count; 0).
// Render groups: "smokeParticles" again (kinds 2, 3, 0: stride 32) and "twinNothing" with no
// attributes (never registered).
#include <string.h>

#include <stdexcept>

#include "NativeInterface.h"

namespace {
const uint32_t kSmoke = 3;
const uint32_t kOwn = 4;
const uint32_t kGroup = 5;
const uint32_t kNothing = 6;
const qbEmitterType kTypes[3] = {{"smoke", kSmoke, 0}, {"twinOwn", kOwn, 0}, {"smoke", 9, 0}};
const int32_t kKinds[3] = {QB_VERTEX_ATTRIBUTE_VEC3, QB_VERTEX_ATTRIBUTE_VEC4,
                           QB_VERTEX_ATTRIBUTE_FLOAT};
const qbRenderGroupType kGroups[2] = {
    {"smokeParticles", kGroup, 3, kKinds, NULL, NULL, 1, 1, {0, 0, 0, 0, 0, 0}},
    {"twinNothing", kNothing, 0, kKinds, NULL, NULL, 0, 0, {0, 0, 0, 0, 0, 0}}};

double serial = 0.0;

void addParticles(qbParticleThreadState* state, qbEmitter* emitter, double count) {
  for (int i = 0; i < (int)count; ++i) {
    qbParticleState particle;
    memset(&particle, 0, sizeof(particle));
    particle.data[0] = emitter->values[1];
    memcpy(&particle.data[1], emitter->position, sizeof(emitter->position));
    particle.data[4] = serial;
    serial += 1.0;
    state->addParticle(state->context, emitter, kGroup, &particle);
  }
}
}  // namespace

int32_t qbGetEmitterTypesCount(void) { return 3; }
const qbEmitterType* qbGetEmitterTypes(void) { return kTypes; }
int32_t qbGetRenderGroupTypesCount(void) { return 2; }
const qbRenderGroupType* qbGetRenderGroupTypes(void) { return kGroups; }

uint8_t qbEmitterWasAdded(qbParticleThreadState* state, qbEmitter* emitter, uint32_t) {
  addParticles(state, emitter, emitter->values[0]);
  return emitter->values[2] != 0.0 ? 1 : 0;
}

void qbEmitterWasUpdated(qbParticleThreadState*, qbEmitterUpdate* update, qbEmitter* emitter,
                         uint32_t) {
  memcpy(emitter->values, update->values, sizeof(emitter->values));
  memcpy(emitter->position, update->position, sizeof(emitter->position));
}

void qbUpdateEmitter(qbParticleThreadState* state, qbEmitter* emitter, uint32_t, double) {
  if (emitter->values[3] < 0.0) throw std::runtime_error("the twin emitter failed");
  addParticles(state, emitter, emitter->values[3]);
}

uint8_t qbUpdateParticle(qbParticleThreadState*, qbEmitter*, qbParticleState* particle, uint32_t,
                         double dt, const double* origin, float* vertices) {
  particle->data[5] += 1.0;
  for (int corner = 0; corner < 4; ++corner) {
    float* v = vertices + corner * 8;
    for (int i = 0; i < 3; ++i) v[i] = (float)(particle->data[1 + i] - origin[i]);
    v[3] = 7.0f;
    v[4] = (float)dt;
    v[5] = (float)particle->data[4];
    v[6] = (float)particle->data[5];
    v[7] = 0.0f;
  }
  particle->data[0] -= 1.0;
  return particle->data[0] > 0.0 ? 1 : 0;
}
