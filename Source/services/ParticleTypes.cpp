/*
 * Turns the records that native libraries export into the particle tables.
 * registerParticleRenderGroupTypes collects every library's render groups by name, and
 * particleVertexLayout derives a Vulkan vertex layout from a group's attribute kinds.
 * buildParticleEmitterTypes then gives each emitter type name a global index and an owning
 * ParticleModFunctions. It also maps each library's local render groups to the registered ones,
 * but only where both vertex layouts match. Run registration before building the emitter types,
 * because the build reads the registered groups.
 */
#include "services/ParticleTypes.h"

#include <set>

#include "foundation/Log.h"
#include "scripting/DynamicLibrary.h"

namespace {

// A null name becomes the empty string, so all nameless records share that one name.
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// The records a library returns through a count function and an array function; empty when either
// is missing or the library answers with no records.
template <typename Record, typename CountFn, typename ArrayFn>
std::vector<const Record*> libraryRecords(DynamicLibrary& library, const char* countName,
                                          const char* arrayName) {
  // The returned pointers address the library's own array, one per record, in array order.
  CountFn count = nullptr;
  ArrayFn array = nullptr;
  if (!library.getSymbol(countName, count) || !library.getSymbol(arrayName, array)) return {};
  int32_t n = count();
  if (n <= 0) return {};
  const Record* first = array();
  if (!first) return {};
  std::vector<const Record*> records;
  records.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) records.push_back(first + i);
  return records;
}

std::vector<const qbRenderGroupType*> renderGroupRecords(DynamicLibrary& library) {
  return libraryRecords<qbRenderGroupType, qbGetRenderGroupTypesCountFn, qbGetRenderGroupTypesFn>(
      library, "qbGetRenderGroupTypesCount", "qbGetRenderGroupTypes");
}

// The attribute kinds a render group record declares (none for a count of 0 or less).
std::vector<int32_t> declaredAttributeKinds(const qbRenderGroupType& record) {
  // A null attribute array also counts as no attributes, whatever the count says.
  if (record.vertexAttributeCount <= 0 || !record.vertexAttributes) return {};
  return std::vector<int32_t>(record.vertexAttributes, record.vertexAttributes + record.vertexAttributeCount);
}

// Binding and input rate are not compared; particleVertexLayout always sets binding 0 and
// per-vertex rate.
bool sameParticleVertexLayout(const ParticleVertexLayout& a, const ParticleVertexLayout& b) {
  if (a.stride != b.stride || a.attributes.size() != b.attributes.size()) return false;
  for (size_t i = 0; i < a.attributes.size(); ++i) {
    const VkVertexInputAttributeDescription& x = a.attributes[i];
    const VkVertexInputAttributeDescription& y = b.attributes[i];
    if (x.location != y.location || x.format != y.format || x.offset != y.offset) return false;
  }
  return true;
}

}  // namespace

ParticleRenderGroupTypes registerParticleRenderGroupTypes(
    const std::vector<std::unique_ptr<DynamicLibrary>>& libraries) {
  ParticleRenderGroupTypes result;
  for (const auto& library : libraries) {
    if (!library) continue;
    for (const qbRenderGroupType* record : renderGroupRecords(*library)) {
      // A group without attributes is never registered, so a group of that name in any library
      // finds no registered group.
      if (record->vertexAttributeCount <= 0) continue;
      ParticleRenderGroupType type;
      type.name = textOrEmpty(record->name);
      type.library = library->path;
      type.localRenderGroupID = record->localRenderGroupID;
      type.attributeKinds = declaredAttributeKinds(*record);
      type.texture0 = textOrEmpty(record->texture0);
      type.texture1 = textOrEmpty(record->texture1);
      type.drawInReflections = record->drawInReflections != 0;
      type.drawInFirstParticleSlot = record->drawInFirstParticleSlot != 0;

      // A repeated name keeps its first index but takes the later record. For example, if
      // libraries A and B both declare "smoke", it stays at index 0 with B's values.
      auto known = result.indexForName.find(type.name);
      if (known != result.indexForName.end()) {
        result.types[known->second] = std::move(type);
      } else {
        result.indexForName.emplace(type.name, static_cast<uint32_t>(result.types.size()));
        result.types.push_back(std::move(type));
      }
    }
  }
  return result;
}

// Worked example: kinds {2,3,0} give a float3 at offset 0, a float4 at 12 and a float at 28, for a
// stride of 32.
ParticleVertexLayout particleVertexLayout(const std::vector<int32_t>& attributeKinds) {
  ParticleVertexLayout layout;
  static const VkFormat kFormats[4] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                       VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
  uint32_t offset = 0;
  for (size_t i = 0; i < attributeKinds.size(); ++i) {
    int32_t kind = attributeKinds[i];
    // An out-of-range kind is skipped, but locations still follow the array position. So {2,7,1}
    // gives locations 0 and 2 with a stride of 20.
    if (kind < 0 || kind > 3) continue;
    VkVertexInputAttributeDescription attribute{};
    attribute.location = static_cast<uint32_t>(i);
    attribute.binding = 0;
    attribute.format = kFormats[kind];
    attribute.offset = offset;
    layout.attributes.push_back(attribute);
    // Each kind is the component count minus one, and every component is a 4-byte float.
    offset += static_cast<uint32_t>(kind + 1) * 4;
  }
  layout.stride = offset;
  layout.binding.binding = 0;
  layout.binding.stride = offset;
  layout.binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
  return layout;
}

ParticleModFunctions* ParticleEmitterTypes::owner(int64_t globalTypeIndex) const {
  // The range check comes before narrowing, so a negative or oversized index yields null instead
  // of wrapping onto a real type.
  if (globalTypeIndex < 0 || globalTypeIndex > UINT32_MAX) return nullptr;
  auto found = ownerForType.find(static_cast<uint32_t>(globalTypeIndex));
  return found == ownerForType.end() ? nullptr : found->second;
}

ParticleEmitterTypes buildParticleEmitterTypes(
    const std::vector<std::unique_ptr<DynamicLibrary>>& libraries,
    const ParticleRenderGroupTypes& renderGroups) {
  ParticleEmitterTypes result;
  // Libraries are walked from last to first, so the last library that declares a name claims it.
  for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) {
    if (!*it) continue;
    DynamicLibrary& library = **it;
    auto records = libraryRecords<qbEmitterType, qbGetEmitterTypesCountFn, qbGetEmitterTypesFn>(
        library, "qbGetEmitterTypesCount", "qbGetEmitterTypes");

    // The names this library would add, in array order (a name repeated in the array counts once).
    std::vector<const qbEmitterType*> fresh;
    std::set<std::string> seen;
    for (const qbEmitterType* record : records) {
      std::string name = textOrEmpty(record->name);
      // A name that a later library already claimed, or that repeats within this array, is
      // skipped.
      if (result.indexForName.count(name) || !seen.insert(name).second) continue;
      fresh.push_back(record);
    }
    // A library with no new names gets no ParticleModFunctions at all.
    if (fresh.empty()) continue;

    auto mod = std::make_unique<ParticleModFunctions>();
    mod->library = &library;
    // All four entry points are required. Only the first missing one is named in the log. Because
    // this library's names stay unclaimed, an earlier library may still claim them.
    const char* missing = nullptr;
    if (!library.getSymbol("qbEmitterWasAdded", mod->emitterWasAdded)) missing = "qbEmitterWasAdded";
    else if (!library.getSymbol("qbEmitterWasUpdated", mod->emitterWasUpdated)) missing = "qbEmitterWasUpdated";
    else if (!library.getSymbol("qbUpdateEmitter", mod->updateEmitter)) missing = "qbUpdateEmitter";
    else if (!library.getSymbol("qbUpdateParticle", mod->updateParticle)) missing = "qbUpdateParticle";
    if (missing) {
      VXLog("ERROR: the native library %s declares particle emitter types but does not export %s; "
            "its emitter types are not used",
            library.path, missing);
      continue;
    }

    for (const qbEmitterType* record : fresh) {
      // Indices run from 0 in claim order. If the last library adds "a" and "b" (0 and 1), the
      // next one's fresh "c" gets 2.
      uint32_t index = static_cast<uint32_t>(result.indexForName.size());
      result.indexForName.emplace(textOrEmpty(record->name), index);
      mod->localTypeForGlobalType[index] = record->localTypeID;
      // If two records share a local type ID, the later record's global index wins here.
      mod->globalTypeForLocalType[record->localTypeID] = index;
      result.ownerForType[index] = mod.get();
    }
    for (const qbRenderGroupType* group : renderGroupRecords(library)) {
      const std::string name = textOrEmpty(group->name);
      auto known = renderGroups.indexForName.find(name);
      // Groups that were never registered stay unmapped for this library.
      if (known == renderGroups.indexForName.end() || known->second >= renderGroups.types.size()) continue;
      // The group's vertices have the registered layout: a library that writes another one would
      // write past them or garble them.
      const ParticleRenderGroupType& registered = renderGroups.types[known->second];
      if (!sameParticleVertexLayout(particleVertexLayout(declaredAttributeKinds(*group)),
                                    particleVertexLayout(registered.attributeKinds))) {
        VXLog("ERROR: the native library %s declares the particle render group \"%s\" with another vertex "
              "layout than the registered one of %s; it adds no particles of that group",
              library.path, name, registered.library);
        // This records the mismatched group so particles of it can be refused.
        mod->localGroupsWithOtherLayout.insert(group->localRenderGroupID);
        continue;
      }
      mod->globalGroupForLocalGroup[group->localRenderGroupID] = known->second;
      mod->localGroupForGlobalGroup[known->second] = group->localRenderGroupID;
    }
    // The mod stays owned by the result. Moving the unique_ptr keeps the raw pointers in
    // ownerForType valid.
    result.mods.push_back(std::move(mod));
  }
  return result;
}
