#pragma once
// What the client terrain tests share: the validated fixture with its rigs, and reading back what
// a terrain frame names.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "ClientTerrainRig.h"
#include "render/RenderTestSupport.h"
#include "render/VulkanContext.h"

namespace client_terrain_test {

class ClientTerrainTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    context = render_test::sharedWindowContext().context;
  }
  void TearDown() override {
    // The rigs' GPU resources leave through the deferred release: frames are presented until the
    // last rig's mesh buffers are gone, so the tests do not pile them up.
    std::set<VkBuffer> watched;
    for (const auto& rig : rigs) {
      if (rig->terrain) watched.insert(rig->terrain->levelMeshes[0]->vertexDevice[0].buffer);
    }
    render_test::buffersReleasedBy(*context, watched, [&] { rigs.clear(); });
    ValidatedTest::TearDown();
  }
  ClientTerrainRig& makeRig(RigOptions options = {}) {
    rigs.push_back(std::make_unique<ClientTerrainRig>(context, options));
    return *rigs.back();
  }

  // The first `count` elements of a device buffer (host-visible on lavapipe).
  template <typename T>
  std::vector<T> deviceContents(const VMABuffer& buffer, size_t count) {
    void* mapped = nullptr;
    EXPECT_EQ(vmaMapMemory(context->vmaAllocator, buffer.allocation, &mapped), VK_SUCCESS);
    std::vector<T> values(count);
    if (mapped) std::memcpy(values.data(), mapped, count * sizeof(T));
    vmaUnmapMemory(context->vmaAllocator, buffer.allocation);
    return values;
  }

  VulkanContext* context = nullptr;
  std::vector<std::unique_ptr<ClientTerrainRig>> rigs;
};

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace client_terrain_test
