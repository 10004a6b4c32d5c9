// What the resource cache loads and keeps: textures by path and options with their uploads through
// the frame, models, the model-view and game-object-view buffers, and the script interface.
#include <gtest/gtest.h>

#include <cstring>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/CacheTestSupport.h"
#include "render/ObjectVertices.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "scripting/LuaVectors.h"

namespace {

using render_test::mainLogCount;

// The cache and context are shared between tests, so state such as pendingTextureUploads may hold
// entries from earlier tests; tests that check it clear it first.
class VXCacheResourcesTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    shared = &render_test::sharedCache();
    cache = shared->cache.get();
    folder = pelmora_test::makeTempDir("pelmora-cache");
  }
  std::string png(const std::string& name, uint8_t value) {
    // A 4 x 2 RGBA PNG with every byte set to value.
    return render_test::writePng(folder + "/" + name, 4, 2, 4, std::vector<uint8_t>(4 * 2 * 4, value));
  }
  void inFrame(const std::function<void()>& record) { render_test::recordInFrame(*cache, record); }
  template <typename T>
  std::vector<T> contents(const VMABuffer& buffer, size_t count) {
    vkDeviceWaitIdle(ctx->device);
    void* mapped = nullptr;
    EXPECT_EQ(vmaMapMemory(ctx->vmaAllocator, buffer.allocation, &mapped), VK_SUCCESS);
    std::vector<T> values(static_cast<T*>(mapped), static_cast<T*>(mapped) + count);
    vmaUnmapMemory(ctx->vmaAllocator, buffer.allocation);
    return values;
  }
  VulkanContext* ctx = nullptr;
  render_test::SharedCache* shared = nullptr;
  VXCache* cache = nullptr;
  std::string folder;
};

TEST(TextureKey, NamesPathOptionsAndAlphaPath) {
  TextureOptions options;
  options.repeat = true;
  options.mipmaps = true;
  options.magFilter = VK_FILTER_NEAREST;
  options.minFilter = VK_FILTER_LINEAR;
  options.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // The key joins the path, six option fields and the alpha path with underscores; with no alpha
  // path the key ends in an underscore.
  EXPECT_EQ(textureKey("/r/img/a.png", options, "/r/img/a_alpha.png"), "/r/img/a.png_1_0_1_1_0_0_/r/img/a_alpha.png");
  EXPECT_EQ(textureKey("/r/img/a.png", TextureOptions{}, ""), "/r/img/a.png_0_0_0_1_1_1_");
}

TEST_F(VXCacheResourcesTest, TexturesAreSharedByPathAndOptions) {
  const std::string path = png("a.png", 200);
  // Per the checks below, only the last flag turns on mipmaps, giving a separate texture.
  ImageTexture* a = cache->getTextureAbsolute(path, false, false, false);
  EXPECT_EQ(cache->getTextureAbsolute(path, false, false, false), a);
  ImageTexture* mipmapped = cache->getTextureAbsolute(path, false, false, true);
  EXPECT_NE(mipmapped, a);
  EXPECT_TRUE(mipmapped->options.mipmaps);
  EXPECT_EQ(a->options.magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(a->options.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);

  // Relative paths go through the mods' overrides, else into the resource folder.
  render_test::writePng(shared->overriddenImagePath, 2, 2, 4, std::vector<uint8_t>(16, 9));
  ImageTexture* overridden = cache->getTexture("img/tests/overridden.png", false, true, false);
  EXPECT_EQ(overridden->path, shared->overriddenImagePath);
  EXPECT_TRUE(overridden->loaded);
  EXPECT_EQ(cache->getTextureAbsolute(shared->overriddenImagePath, false, true, false), overridden)
      << "one texture whichever way its path was given";
  // Changing the first flag gives a different texture for the same file.
  EXPECT_NE(cache->getTexture("img/tests/overridden.png", true, true, false), overridden);
  ImageTexture* missing = cache->getTexture("img/tests/none.png", false, false, false);
  EXPECT_EQ(missing->path, getResourcePath("img/tests/none.png"));
  EXPECT_FALSE(missing->loaded);
  EXPECT_EQ(cache->getTexture("img/tests/none.png", false, false, false), missing) << "failures are cached too";

  TextureOptions options;
  options.magFilter = VK_FILTER_NEAREST;
  // The alpha path is resolved like the colour path, here into the resource folder since nothing
  // overrides it.
  ImageTexture* withAlpha = cache->getTextureWithOptions("img/tests/overridden.png", options, "img/tests/none.png");
  EXPECT_EQ(withAlpha->alphaPath, getResourcePath("img/tests/none.png"));
  EXPECT_NE(withAlpha, overridden);
  // Relative and absolute forms of one path with the same options share one texture.
  EXPECT_EQ(cache->getTextureWithOptions("img/tests/overridden.png", options, ""),
            cache->getTextureForAbsolutePaths(shared->overriddenImagePath, options, ""));
}

TEST_F(VXCacheResourcesTest, TexturesAskedForBetweenFramesWaitForTheNextFrame) {
  // Cleared so only this test's textures are counted.
  cache->pendingTextureUploads.clear();
  ImageTexture* early = cache->getTextureAbsolute(png("early.png", 10), false, false, false);
  ImageTexture* broken = cache->getTextureAbsolute(folder + "/missing.png", false, false, false);
  EXPECT_FALSE(early->uploaded);
  // Textures made outside a frame wait in the queue, the one that failed to load as well.
  EXPECT_EQ(cache->pendingTextureUploads, (std::set<ImageTexture*>{early, broken}));
  cache->recordPendingTextureUploads();  // no frame is being recorded
  EXPECT_EQ(cache->pendingTextureUploads.size(), 2u);

  ImageTexture* during = nullptr;
  inFrame([&] {
    EXPECT_TRUE(early->uploaded) << "recorded at the start of the frame";
    during = cache->getTextureAbsolute(png("during.png", 20), false, false, false);
    EXPECT_TRUE(during->uploaded) << "a texture made while a frame is recorded goes into that frame";
  });
  EXPECT_TRUE(cache->pendingTextureUploads.empty());
  // The broken texture leaves the queue without ever being uploaded.
  EXPECT_FALSE(broken->uploaded);
}

TEST_F(VXCacheResourcesTest, ATextureAskedForInsideARenderPassIsUploadedOutsideIt) {
  cache->pendingTextureUploads.clear();
  ImageTexture* inside = nullptr;
  inFrame([&] {
    FrameCommandBuffers& frame = *ctx->frameCommandBuffers;
    ctx->mainRenderTarget->beginRenderPass(frame, {0.0f, 0.0f, 0.0f, 1.0f});
    // Asserted so the texture really is asked for while a pass is open.
    ASSERT_TRUE(frame.renderPassOpen());
    inside = cache->getTextureAbsolute(png("inside.png", 90), false, false, false);
    EXPECT_TRUE(inside->uploaded);
    frame.endRenderPass();
  });
  EXPECT_TRUE(cache->pendingTextureUploads.empty());
  // The validated fixture fails on a copy recorded inside the pass; the texels arrived.
  render_test::TextureReader reader(*ctx);
  const std::vector<float> texels = reader.readView(inside->view, 4, 2);
  // 4 x 2 texels of four floats each.
  ASSERT_EQ(texels.size(), 4u * 2u * 4u);
  for (float texel : texels) EXPECT_NEAR(texel, 90.0f / 255.0f, 1e-3f);
}

TEST_F(VXCacheResourcesTest, ModelsAreReadOnceAndViewBuffersBuiltIntoTheFrame) {
  Model* crate = cache->getModel(1);
  ASSERT_FALSE(crate->faces.empty());
  EXPECT_EQ(cache->getModel(1), crate);
  const size_t models = cache->models.size();
  // cacheModel of an index already held adds nothing.
  cache->cacheModel(1);
  EXPECT_EQ(cache->models.size(), models);

  ModelViewBuffers first, again, recoloured;
  inFrame([&] {
    first = cache->getModelViewBuffers_(ctx->frameCommandBuffers.get(), crate, {}, -1);
    again = cache->getModelViewBuffers_(ctx->frameCommandBuffers.get(), crate, {}, -1);
    // The last argument 2 instead of -1 gives another key, 1_2_, and so another buffer.
    recoloured = cache->getModelViewBuffers_(ctx->frameCommandBuffers.get(), crate, {}, 2);
  });
  // Three vertices per face.
  EXPECT_EQ(first.vertexCount, int32_t(3 * crate->faces.size()));
  EXPECT_EQ(again.vertexBuffer.buffer, first.vertexBuffer.buffer) << "cached under its key";
  EXPECT_NE(recoloured.vertexBuffer.buffer, first.vertexBuffer.buffer);
  EXPECT_EQ(cache->modelViewBuffers.count("1_2_"), 1u);
  const std::vector<ObjectVertex> expected = modelViewVertices(*crate, *shared->materials, {}, 2).triangles;
  const std::vector<ObjectVertex> got = contents<ObjectVertex>(recoloured.vertexBuffer, expected.size());
  // The uploaded vertices are compared byte for byte with those built on the CPU from the same
  // arguments.
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size() * sizeof(ObjectVertex)), 0);
  // Checked only when the model has no edge decals: then neither a count nor a buffer is made for
  // them.
  if (crate->edgeDecals.empty()) {
    EXPECT_EQ(first.edgeDecalVertexCount, 0);
    EXPECT_EQ(first.edgeDecalBuffer.buffer, VK_NULL_HANDLE);
  }
}

TEST_F(VXCacheResourcesTest, AModelThatCannotBeLoadedIsNoneAndIsReadAgainAtTheNextRequest) {
  // 700001: no model information; 700002: a file that is not there.
  ASSERT_TRUE(shared->environment->runString(
      "vxrequire('common/model').modelInfos[700002] = { path = 'tests/notThere.glb' }"));
  for (int32_t index : {700001, 700002}) {
    SCOPED_TRACE(index);
    const std::string line = ":ERROR:Failed to load model with index:" + std::to_string(index);
    const int before = mainLogCount(line);
    EXPECT_EQ(cache->getModel(index), nullptr);
    EXPECT_EQ(cache->models.count(index), 0u) << "nothing kept";
    cache->cacheModel(index);
    // getModel and cacheModel each log one failure, two per index, and since nothing is kept each
    // request tries again.
    EXPECT_EQ(mainLogCount(line), before + 2) << "each request reads it again";
  }
  // Once the scripts name a model for the index, the next request reads it.
  ASSERT_TRUE(shared->environment->runString(
      "local models = vxrequire('common/model') models.modelInfos[700001] = models.modelInfos[1]"));
  Model* supplied = cache->getModel(700001);
  ASSERT_NE(supplied, nullptr);
  EXPECT_FALSE(supplied->faces.empty());
  EXPECT_EQ(cache->getModel(700001), supplied);
  // Removes both entries so later tests see the shared scripts as before.
  ASSERT_TRUE(shared->environment->runString(
      "local models = vxrequire('common/model') models.modelInfos[700001] = nil models.modelInfos[700002] = nil"));
}

TEST_F(VXCacheResourcesTest, GameObjectViewsAttachCachedModelsAtTheirNodes) {
  // Models made here, stored under indices no script names.
  auto parent = std::make_unique<Model>();
  parent->modelIndex = 900001;
  // Two faces give 6 vertices; the hat's one face adds 3.
  parent->faces.resize(2);
  NodeTransform node;
  node.translation = glm::vec3(0, 5, 0);
  parent->placeholders["hat"] = node;
  auto hat = std::make_unique<Model>();
  hat->modelIndex = 900002;
  hat->faces.resize(1);
  hat->faces[0].positions[0] = glm::vec3(1, 0, 0);
  Model* parentModel = parent.get();
  cache->models[900001] = std::move(parent);
  cache->models[900002] = std::move(hat);

  ModelViewBuffers plain, attached;
  inFrame([&] {
    plain = cache->getGameObjectViewBuffers_(ctx->frameCommandBuffers.get(), parentModel, {});
    attached = cache->getGameObjectViewBuffers_(ctx->frameCommandBuffers.get(), parentModel, {{"hat", {900002, 2.0}}});
  });
  EXPECT_EQ(plain.vertexCount, 6);
  EXPECT_EQ(attached.vertexCount, 9);
  EXPECT_EQ(attached.edgeDecalVertexCount, 0);
  EXPECT_EQ(attached.edgeDecalBuffer.buffer, VK_NULL_HANDLE);
  // The key names the parent, the node, the attached model and the number 2.0 with two decimals.
  EXPECT_EQ(cache->gameObjectViewBuffers.count("900001_hat900002_2.00"), 1u);
  const std::vector<ObjectVertex> got = contents<ObjectVertex>(attached.vertexBuffer, 9);
  // Vertex 6 is the hat's first: the expected (2, 5, 0) is its (1, 0, 0) scaled by 2.0 and moved
  // by the node's (0, 5, 0).
  EXPECT_EQ(got[6].position, glm::vec3(2, 5, 0));
}

// A cache of its own, released whole: only buffers that were made are handed on, and a model
// without triangles asks for no buffer at all.
TEST_F(VXCacheResourcesTest, DestructionReleasesOnlyTheViewBuffersThatWereMade) {
  // A cache of its own, so releasing it leaves the shared cache untouched.
  auto own = render_test::makeCache(shared->modManager.get());
  Model withFaces;
  withFaces.modelIndex = 900010;
  withFaces.faces.resize(1);
  Model empty;
  empty.modelIndex = 900011;
  ModelViewBuffers made, none;
  const int zeroLines = mainLogCount("don't allocate zero sized buffers");
  inFrame([&] {
    made = own->getModelViewBuffers_(ctx->frameCommandBuffers.get(), &withFaces, {}, -1);
    none = own->getModelViewBuffers_(ctx->frameCommandBuffers.get(), &empty, {}, -1);
  });
  EXPECT_EQ(none.vertexCount, 0);
  EXPECT_EQ(none.vertexBuffer.buffer, VK_NULL_HANDLE);
  // The empty model asked for no buffer, so no zero-size line was logged.
  EXPECT_EQ(mainLogCount("don't allocate zero sized buffers"), zeroLines);
  EXPECT_EQ(made.edgeDecalVertexCount, 0);

  vkDeviceWaitIdle(ctx->device);
  const std::set<VkBuffer> released{made.vertexBuffer.buffer, own->atmosphere->uniformA.buffer,
                                    own->atmosphere->uniformB.buffer};
  size_t before;
  {
    std::lock_guard lock(ctx->releaseMutex);
    // The list's length is read under releaseMutex, as every read of the list in this test is.
    before = ctx->bufferReleaseList.size();
  }
  own.reset();
  std::lock_guard lock(ctx->releaseMutex);
  std::set<VkBuffer> handed;
  // Only entries added by the destruction, from index before on, are compared: the vertex buffer
  // and the atmosphere's two uniform buffers, nothing for the empty model.
  for (size_t i = before; i < ctx->bufferReleaseList.size(); ++i) handed.insert(ctx->bufferReleaseList[i].buffer);
  EXPECT_EQ(handed, released);
}

TEST_F(VXCacheResourcesTest, ScriptInterface) {
  VXCache::registerLuaClasses(cache, shared->environment.get());
  const std::string path = png("script.png", 60);
  lua_State* L = shared->environment->state();
  // The path reaches the script through package.loaded.
  LuaRef::getGlobal(L, "package")["loaded"].get()["cacheTestPath"] = path;
  ASSERT_TRUE(shared->environment->runString(R"(
    local vec2 = vxrequire("common/vxm").vec2
    local path = package.loaded.cacheTestPath
    textureA = VXCache:getTextureAbsolute(path, false, false, false)
    textureB = VXCache:getTextureAbsolute(path, false, false, true)
    sizeRead = textureA.size
    textureB.size = vec2(3, 4.5)
    relative = VXCache:getTexture("img/tests/none.png", true, false, false)
    VXCache:setFontOffset("serif", vec2(1.5, -2))
    VXCache:setFontReversed("serif", true)
    VXCache:setFontReversed("mono", true)
    VXCache:setFontReversed("mono", false)
    VXCache:setFontReversed("never", false)
    VXCache:cacheModel(2)
    VXCache:cacheModel(2)
  )"));
  EXPECT_EQ(LuaRef::getGlobal(L, "textureA").cast<ImageTexture*>(), cache->getTextureAbsolute(path, false, false, false));
  ImageTexture* b = LuaRef::getGlobal(L, "textureB").cast<ImageTexture*>();
  EXPECT_EQ(b, cache->getTextureAbsolute(path, false, false, true));
  // The 4 x 2 PNG's size, as read through the script.
  EXPECT_EQ(luaRefToVec2(LuaRef::getGlobal(L, "sizeRead")), glm::dvec2(4, 2));
  EXPECT_EQ(b->size, glm::dvec2(3, 4.5));
  // Setting the first flag of getTexture gives a repeating texture.
  EXPECT_TRUE(LuaRef::getGlobal(L, "relative").cast<ImageTexture*>()->options.repeat);
  EXPECT_EQ(cache->fontOffsets.at("serif"), glm::dvec2(1.5, -2));
  // Of the three names set reversed, only serif is left: mono was set back to false and never was
  // only ever set false.
  EXPECT_EQ(cache->reversedFonts, std::set<std::string>{"serif"});
  // Two cacheModel calls for one index keep one model.
  EXPECT_EQ(cache->models.count(2), 1u);

  // Calling on nil is the scripting layer's error.
  EXPECT_FALSE(shared->environment->runString("VXCache.cacheModel(nil, 3)"));
  EXPECT_EQ(cache->models.count(3), 0u);
}

}  // namespace
