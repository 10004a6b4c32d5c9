#pragma once
// The particle types that the native libraries declare, as the engine numbers them.
//
// Render groups are numbered by the main-thread particle manager while the world loads: libraries
// from the first to the last, each group with at least one vertex attribute either replacing the
// group already registered under its name (which keeps its index) or appended with the next index.
// Emitter types are numbered when the particle thread's state is built: libraries from the last to
// the first, each name not yet known taking the next index, so that of two libraries declaring one
// name the later owns it. A library that contributes a new emitter type gets a ParticleModFunctions
// record with its type and render-group maps and its four entry points; it must export all four, or
// it contributes nothing (an "ERROR:" line names the library and the missing export). A library
// whose render group the manager did not register maps that group to nothing: its particles of
// that group are not added. So does a library whose own declaration of a registered name has
// another vertex layout than the registered one (a later library may have redefined the group):
// its particles would be written in its own layout into vertices of the group's stride. An
// "ERROR:" line names it and the library whose declaration was registered.
//
// The records these functions read belong to the libraries; everything here copies what it keeps
// (names included), so a table outlives nothing but the libraries whose entry points it holds.
// All of it is built on the main thread; afterwards the tables are read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "NativeInterface.h"

static_assert(sizeof(qbEmitterType) == 16);
static_assert(sizeof(qbRenderGroupType) == 48);
static_assert(sizeof(ParticleEmitterAdd) == 176);
static_assert(sizeof(ParticleEmitterUpdate) == 144);
static_assert(offsetof(ParticleEmitterAdd, emitter) == 8);
static_assert(offsetof(ParticleEmitterUpdate, update) == 8);
static_assert(sizeof(qbParticleState) == 144);
static_assert(offsetof(qbParticleThreadState, context) == 0);
static_assert(offsetof(qbParticleThreadState, addParticle) == 8);
static_assert(offsetof(qbParticleThreadState, step) == 96);

class DynamicLibrary;

// A registered render group: a copy of the library's record, with its name and attribute kinds
// copied too (the record's pointers are not used after registration).
struct ParticleRenderGroupType {
  std::string name;
  std::string library;  // the path of the library whose declaration this is
  uint32_t localRenderGroupID = 0;
  std::vector<int32_t> attributeKinds;
  std::string texture0;  // empty: none
  std::string texture1;
  bool drawInReflections = false;
  bool drawInFirstParticleSlot = false;
};

struct ParticleRenderGroupTypes {
  std::vector<ParticleRenderGroupType> types;  // by global render group index
  std::map<std::string, uint32_t> indexForName;
};

// Registers the render groups of `libraries`, first to last (see above). Libraries that did not
// load, or lack either of the two render-group functions, are passed over.
ParticleRenderGroupTypes registerParticleRenderGroupTypes(
    const std::vector<std::unique_ptr<DynamicLibrary>>& libraries);

// A render group's vertex layout: binding 0 per vertex; attribute i at location i as 1 to 4 32-bit
// floats by kind (0 to 3), at packed offsets; a kind outside 0..3 adds no attribute and no bytes.
struct ParticleVertexLayout {
  VkVertexInputBindingDescription binding{};
  std::vector<VkVertexInputAttributeDescription> attributes;
  uint32_t stride = 0;  // bytes
};
ParticleVertexLayout particleVertexLayout(const std::vector<int32_t>& attributeKinds);

// One library that owns at least one emitter type.
struct ParticleModFunctions {
  DynamicLibrary* library = nullptr;
  std::map<uint32_t, uint32_t> localTypeForGlobalType;
  std::map<uint32_t, uint32_t> globalTypeForLocalType;
  std::map<uint32_t, uint32_t> localGroupForGlobalGroup;
  std::map<uint32_t, uint32_t> globalGroupForLocalGroup;
  qbEmitterWasAddedFn emitterWasAdded = nullptr;
  qbEmitterWasUpdatedFn emitterWasUpdated = nullptr;
  qbUpdateEmitterFn updateEmitter = nullptr;
  qbUpdateParticleFn updateParticle = nullptr;
  // Local render groups that the library declares with another vertex layout than the registered
  // group of their name (already reported; unknown to the library).
  std::set<uint32_t> localGroupsWithOtherLayout;
};

struct ParticleEmitterTypes {
  std::map<std::string, uint32_t> indexForName;  // the table scripts receive
  std::vector<std::unique_ptr<ParticleModFunctions>> mods;
  std::map<uint32_t, ParticleModFunctions*> ownerForType;  // global type index -> owner

  // The owner of a global emitter type; null for an unknown index.
  ParticleModFunctions* owner(int64_t globalTypeIndex) const;
};

// Numbers the emitter types of `libraries`, last to first (see above); `renderGroups` are the
// main-thread manager's registered render groups.
ParticleEmitterTypes buildParticleEmitterTypes(
    const std::vector<std::unique_ptr<DynamicLibrary>>& libraries,
    const ParticleRenderGroupTypes& renderGroups);
