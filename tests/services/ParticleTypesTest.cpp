/*
 * Tests how native particle libraries become particle types. particleVertexLayout turns a list of
 * attribute kinds into one Vulkan vertex binding plus attributes. registerParticleRenderGroupTypes
 * visits libraries first to last, and a later library's group of the same name replaces the
 * earlier entry at its index. buildParticleEmitterTypes needs that group registry and visits
 * libraries last to first. It numbers each new emitter name and gives each owning library maps
 * between its local type or group numbers and the global ones. Libraries come from the base mod
 * resource and from test builds beside the executable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "platform/NativeLibrary.h"
#include "scripting/DynamicLibrary.h"
#include "services/ParticleTypes.h"

namespace {

// A name with no built library still gives a path; loading it then yields a library that
// contributes nothing.
std::string typesTestMod(const std::string& name) {
  return platform::executableFolder() + "testmods/" + name + ".so";
}

// Order is kept because group registration and emitter building walk this vector in opposite
// directions. The tests compare the owned pointers by identity.
std::vector<std::unique_ptr<DynamicLibrary>> loadLibraries(const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<DynamicLibrary>> libraries;
  for (const auto& path : paths) libraries.push_back(std::make_unique<DynamicLibrary>(path));
  return libraries;
}

// First case traced: kinds 2, 3 and 0 take 12, 16 and 4 bytes, so offsets run 0, 12, 28 and the
// stride is 28 + 4 = 32. In the third case each kind's location is its position in the list, so
// kinds 0 and 2 get locations 0 and 3 with offsets 0 and 4, and the stride is 16.
TEST(ParticleVertexLayoutTest, KindsGiveFormatsOffsetsAndStride) {
  struct Case {
    std::vector<int32_t> kinds;
    uint32_t stride;
    std::vector<uint32_t> locations;
    std::vector<uint32_t> offsets;
    std::vector<VkFormat> formats;
  };
  const Case cases[] = {
      {{2, 3, 0}, 32, {0, 1, 2}, {0, 12, 28},
       {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
      {{1}, 8, {0}, {0}, {VK_FORMAT_R32G32_SFLOAT}},
      // Kinds outside 0..3 add nothing; the others keep their own location.
      {{0, 7, -1, 2}, 16, {0, 3}, {0, 4}, {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT}},
      {{}, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    ParticleVertexLayout layout = particleVertexLayout(c.kinds);
    SCOPED_TRACE(::testing::PrintToString(c.kinds));
    EXPECT_EQ(layout.stride, c.stride);
    EXPECT_EQ(layout.binding.binding, 0u);
    EXPECT_EQ(layout.binding.stride, c.stride);
    EXPECT_EQ(layout.binding.inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    // Asserting the size first stops the loop from indexing past the attributes actually produced.
    ASSERT_EQ(layout.attributes.size(), c.locations.size());
    for (size_t i = 0; i < c.locations.size(); ++i) {
      EXPECT_EQ(layout.attributes[i].binding, 0u);
      EXPECT_EQ(layout.attributes[i].location, c.locations[i]);
      EXPECT_EQ(layout.attributes[i].offset, c.offsets[i]);
      EXPECT_EQ(layout.attributes[i].format, c.formats[i]);
    }
  }
}

// The base mod comes first, so its group takes index 0, and the twin's same-named group later
// overwrites that slot instead of appending.
TEST(ParticleTypesTest, RenderGroupsAreNumberedFirstToLastAndReplacedInPlace) {
  auto libraries = loadLibraries({getResourcePath("mods/ZORidezud"), typesTestMod("particleTwin")});
  ParticleRenderGroupTypes groups = registerParticleRenderGroupTypes(libraries);
  // The twin's "smokeParticles" replaces the base definition at index 0; "twinNothing" has no
  // attributes and is not registered.
  ASSERT_EQ(groups.types.size(), 1u);
  EXPECT_EQ(groups.indexForName.at("smokeParticles"), 0u);
  EXPECT_EQ(groups.indexForName.count("twinNothing"), 0u);
  // 5 is the twin's own number for the group; the emitter maps later translate it to the global
  // index 0.
  EXPECT_EQ(groups.types[0].localRenderGroupID, 5u);
  EXPECT_EQ(groups.types[0].attributeKinds, (std::vector<int32_t>{2, 3, 0}));
  EXPECT_EQ(particleVertexLayout(groups.types[0].attributeKinds).stride, 32u);

  auto baseOnly = loadLibraries({getResourcePath("mods/ZORidezud")});
  ParticleRenderGroupTypes base = registerParticleRenderGroupTypes(baseOnly);
  ASSERT_EQ(base.types.size(), 1u);
  EXPECT_EQ(base.types[0].name, "smokeParticles");
  EXPECT_TRUE(base.types[0].drawInReflections);
  // The base definition alone has stride 28, so the stride of 32 seen above shows the twin's
  // definition won.
  EXPECT_EQ(particleVertexLayout(base.types[0].attributeKinds).stride, 28u);

  // Libraries without the functions (or not loaded at all) contribute nothing.
  auto none = loadLibraries({typesTestMod("empty"), typesTestMod("doesNotExist")});
  EXPECT_TRUE(registerParticleRenderGroupTypes(none).types.empty());
}

// Both libraries declare "smoke". Walking from the last library, the twin claims it first, so the
// earlier library's copy loses.
TEST(ParticleTypesTest, EmitterTypesAreNumberedLastToFirstAndTheLaterLibraryOwnsARepeatedName) {
  auto libraries = loadLibraries({getResourcePath("mods/ZORidezud"), typesTestMod("particleTwin")});
  ParticleRenderGroupTypes groups = registerParticleRenderGroupTypes(libraries);
  ParticleEmitterTypes types = buildParticleEmitterTypes(libraries, groups);

  // The twin comes first when visiting last to first: "smoke" 0, "twinOwn" 1; its second "smoke"
  // and the base library's are skipped, so the base library is not used for simulation.
  EXPECT_EQ(types.indexForName, (std::map<std::string, uint32_t>{{"smoke", 0}, {"twinOwn", 1}}));
  ASSERT_EQ(types.mods.size(), 1u);
  ParticleModFunctions* twin = types.owner(0);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin, types.owner(1));
  EXPECT_EQ(twin->library, libraries[1].get());
  // The twin's local types 3 and 4 become globals 0 and 1, and the two maps are exact inverses of
  // each other.
  EXPECT_EQ(twin->localTypeForGlobalType, (std::map<uint32_t, uint32_t>{{0, 3}, {1, 4}}));
  EXPECT_EQ(twin->globalTypeForLocalType, (std::map<uint32_t, uint32_t>{{3, 0}, {4, 1}}));
  // Local group 5 maps to 0 because "smokeParticles" sits at index 0 of the registry built above.
  EXPECT_EQ(twin->globalGroupForLocalGroup, (std::map<uint32_t, uint32_t>{{5, 0}}));
  EXPECT_EQ(twin->localGroupForGlobalGroup, (std::map<uint32_t, uint32_t>{{0, 5}}));
  void* twinUpdate = nullptr;
  // updateParticle must be the exported qbUpdateParticle symbol itself.
  ASSERT_TRUE(libraries[1]->getSymbol("qbUpdateParticle", twinUpdate));
  EXPECT_EQ(reinterpret_cast<void*>(twin->updateParticle), twinUpdate);
  EXPECT_NE(twin->emitterWasAdded, nullptr);
  EXPECT_NE(twin->emitterWasUpdated, nullptr);
  EXPECT_NE(twin->updateEmitter, nullptr);
  // An index past the end and a negative index both give nullptr instead of failing.
  EXPECT_EQ(types.owner(2), nullptr);
  EXPECT_EQ(types.owner(-1), nullptr);

  // Alone, the base library owns its smoke; its group maps to the manager's index (1 here, after a
  // group of another library).
  auto baseOnly = loadLibraries({getResourcePath("mods/ZORidezud")});
  // particleNoUpdate comes first here, so its group takes global index 0 and the base's
  // "smokeParticles" takes 1.
  auto registering = loadLibraries({typesTestMod("particleNoUpdate"), getResourcePath("mods/ZORidezud")});
  ParticleEmitterTypes base = buildParticleEmitterTypes(baseOnly, registerParticleRenderGroupTypes(registering));
  ASSERT_NE(base.owner(0), nullptr);
  EXPECT_EQ(base.owner(0)->globalGroupForLocalGroup, (std::map<uint32_t, uint32_t>{{0, 1}}));
  // A group the manager did not register maps to nothing.
  ParticleEmitterTypes unmapped = buildParticleEmitterTypes(baseOnly, {});
  ASSERT_NE(unmapped.owner(0), nullptr);
  EXPECT_TRUE(unmapped.owner(0)->globalGroupForLocalGroup.empty());
}

// Walking last to first, particleNoUpdate is rejected with an error, so the base library claims
// "smoke" as index 0.
TEST(ParticleTypesTest, ALibraryLackingAnEntryPointContributesNoEmitterType) {
  foundation_test::LogCapture log;
  auto libraries = loadLibraries({getResourcePath("mods/ZORidezud"), typesTestMod("particleNoUpdate")});
  ParticleEmitterTypes types = buildParticleEmitterTypes(libraries, registerParticleRenderGroupTypes(libraries));
  EXPECT_EQ(types.indexForName, (std::map<std::string, uint32_t>{{"smoke", 0}}));
  ASSERT_EQ(types.mods.size(), 1u);
  EXPECT_EQ(types.owner(0)->library, libraries[0].get());
  EXPECT_TRUE(log.contains("ERROR: the native library " + typesTestMod("particleNoUpdate") +
                           " declares particle emitter types but does not export qbUpdateParticle"))
      << log.contents();
}

TEST(ParticleTypesTest, ALibraryDeclaringARegisteredGroupInAnotherLayoutDoesNotUseIt) {
  // The narrow library comes later and redefines the twin's "smokeParticles" (stride 32) with a
  // stride of 12, which replaces the twin's. Both own emitter types; the twin's particles of that
  // group would be written 32 bytes a vertex into vertices of 12.
  foundation_test::LogCapture log;
  // The narrow library comes last, so it wins the group during registration and is the first
  // library visited when building emitters.
  auto libraries = loadLibraries({typesTestMod("particleTwin"), typesTestMod("particleNarrow")});
  ParticleRenderGroupTypes groups = registerParticleRenderGroupTypes(libraries);
  ASSERT_EQ(groups.types.size(), 1u);
  EXPECT_EQ(groups.types[0].library, libraries[1]->path);
  EXPECT_EQ(particleVertexLayout(groups.types[0].attributeKinds).stride, 12u);
  ParticleEmitterTypes types = buildParticleEmitterTypes(libraries, groups);

  // The narrow library, visited first, gets "narrowPuff" as 0, and the twin then adds "smoke" 1
  // and "twinOwn" 2.
  EXPECT_EQ(types.indexForName,
            (std::map<std::string, uint32_t>{{"narrowPuff", 0}, {"smoke", 1}, {"twinOwn", 2}}));
  ParticleModFunctions* narrow = types.owner(0);
  ParticleModFunctions* twin = types.owner(1);
  ASSERT_NE(narrow, nullptr);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->library, libraries[0].get());
  EXPECT_EQ(narrow->globalGroupForLocalGroup, (std::map<uint32_t, uint32_t>{{2, 0}}));
  // The twin's group 5 is kept apart in localGroupsWithOtherLayout instead of being mapped, so the
  // twin has no group mapping at all.
  EXPECT_TRUE(twin->globalGroupForLocalGroup.empty());
  EXPECT_TRUE(twin->localGroupForGlobalGroup.empty());
  EXPECT_EQ(twin->localGroupsWithOtherLayout, (std::set<uint32_t>{5}));
  EXPECT_TRUE(narrow->localGroupsWithOtherLayout.empty());
  // Exactly one error line is expected: only the twin's layout differs from the registered one.
  std::vector<std::string> errors;
  for (const std::string& line : log.messages()) {
    if (line.find("ERROR:") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u) << log.contents();
  EXPECT_NE(errors[0].find("ERROR: the native library " + libraries[0]->path +
                           " declares the particle render group \"smokeParticles\" with another vertex layout "
                           "than the registered one of " + libraries[1]->path),
            std::string::npos)
      << errors[0];
}

}  // namespace
