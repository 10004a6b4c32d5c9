// The game-object view in the application's frame: the model rendered into the view's own target
// with its icon camera or a framing of its bounds, the masked picture on the screen, the
// sub-model table, the pose of a boned model and the re-rendering rules. Pictures are written as
// PNGs into the test's temporary folder (gameObjectView*.png) to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <glm/gtc/matrix_transform.hpp>

#include "objects/Model.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "scripting/bind/Bind.h"
#include "ui/VXGameObjectView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// Every frame is cleared to this colour; screen pixels that still match it show where the view
// drew nothing.
constexpr std::array<float, 4> kBackground = {0.2f, 0.3f, 0.4f, 1.0f};

// Compares channel by channel, failing at the first channel that is more than about one and a half
// 8-bit steps away.
bool near(const glm::vec4& a, const glm::vec4& b, float tolerance = 1.5f / 255.0f) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

class GameObjectViewTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.insert(globals.end(), {"gov", "child", "modelIndex", "calls", "mask"});
    // A Lua helper that turns a model name into its index in the script model list; the tests pass
    // its result to setModel.
    run("modelIndex = function(name) return vxrequire('common/model'):modelIndexForName(name) end");
  }

  VXGameObjectView* view(const std::string& global = "gov") {
    // Null when the global holds no game-object view.
    return dynamic_cast<VXGameObjectView*>(viewNamed(global));
  }

  // The view's own target as floats, row 0 first (the device is idle afterwards).
  std::vector<float> readOwnTarget(VXGameObjectView* v) {
    vkDeviceWaitIdle(harness->context.device);
    return harness->reader.readView(v->ownTarget->colorView, v->ownTarget->width, v->ownTarget->height);
  }

  // The camera block as the device holds it (the device is idle afterwards).
  std::vector<float> readCameraBlock(VXGameObjectView* v) {
    vkDeviceWaitIdle(harness->context.device);
    // The block's byte size divided by four gives its length in floats.
    std::vector<float> block(VXGameObjectView::kCameraBlockSize / sizeof(float));
    void* mapped = nullptr;
    EXPECT_EQ(vmaMapMemory(harness->context.vmaAllocator, v->cameraBuffer.allocation, &mapped), VK_SUCCESS);
    // On a failed map the result is empty, so later comparisons fail instead of reading through a
    // null pointer.
    if (!mapped) return {};
    std::memcpy(block.data(), mapped, VXGameObjectView::kCameraBlockSize);
    vmaUnmapMemory(harness->context.vmaAllocator, v->cameraBuffer.allocation);
    return block;
  }

  // The own target's covered texels (alpha above 0.02) in rows [firstRow, lastRow).
  int coveredTexels(VXGameObjectView* v, int firstRow, int lastRow) {
    const std::vector<float> texels = readOwnTarget(v);
    const int w = v->ownTarget->width;
    int count = 0;
    for (int y = firstRow; y < lastRow; ++y) {
      // A texel counts as covered when its alpha is above 0.02; anything fainter is taken as
      // empty.
      for (int x = 0; x < w; ++x) count += texel(texels, w, x, y).a > 0.02f;
    }
    return count;
  }

  // Adds a model entry to the script model list once (models made for a test from the generated
  // files); its index.
  int32_t testModel(const std::string& name, const std::string& info) {
    // The name is used as a Lua field key, so it must be a valid identifier. The guard keeps a
    // second call from adding a second entry. The new index is one past the list's current length,
    // as Lua lists start at 1.
    run("local models = vxrequire('common/model')\n"
        "if not models.modelIndexesByName." + name + " then\n"
        "  local index = #models.modelInfos + 1\n"
        "  models.modelInfos[index] = " + info + "\n"
        "  models.modelIndexesByName." + name + " = index\n"
        "end");
    return int32_t(evalNumber("modelIndex('" + name + "')"));
  }

  // Frames until the current image of every swapchain copy has been rendered and drawn.
  TargetPixels settle() {
    // One frame per swapchain image gives every image's dirty mark a render. The frame read back
    // after them shows a settled picture.
    for (int i = 0; i < harness->context.swapchainImageCount(); ++i) EXPECT_TRUE(harness->runFrame(kBackground));
    return frameAndRead(kBackground);
  }

  static glm::vec4 texel(const std::vector<float>& texels, int width, int x, int y) {
    // Four floats per texel, row by row: at width 64, texel (32, 32) starts at (32 * 64 + 32) * 4
    // = 8320.
    const float* p = &texels[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

TEST_F(GameObjectViewTest, IconCameraPictureIgnoresTheFramingInputsAndIsMaskedOnScreen) {
  run(R"lua(
    gov = GameObjectView.new(screen, vec2(128, 128))
    gov.size = vec2(128, 128)
    gov:setModel(modelIndex('crate'))
  )lua");
  VXGameObjectView* v = view();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->masksEvents);
  // The view's target and drawables are made during frames, so they are only checked after
  // settling.
  TargetPixels screenPixels = settle();
  harness->writeTargetPng((std::filesystem::path(::testing::TempDir()) / "gameObjectViewCrate.png").string());
  ASSERT_TRUE(v->ownTarget);
  EXPECT_EQ(v->targetVariant, VXGameObjectView::kTargetVariant);
  EXPECT_EQ(v->ownTarget->width, 128);
  ASSERT_TRUE(v->objectDrawable && v->quadDrawable);
  // The crate has no bones, so only the static object drawable exists.
  EXPECT_FALSE(v->bonedObjectDrawable);

  const std::vector<float> before = readOwnTarget(v);
  const int w = v->ownTarget->width;
  EXPECT_GT(texel(before, w, w / 2, w / 2).a, 0.99f) << "the crate covers the target's centre";
  EXPECT_LT(texel(before, w, 1, 1).a, 0.01f) << "the target is transparent around the crate";
  // The picture on the screen: the crate at the view's centre, the background outside the circle.
  EXPECT_FALSE(near(screenPixels.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
  EXPECT_TRUE(near(screenPixels.atTreePoint(60, 60), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
  EXPECT_TRUE(near(screenPixels.atTreePoint(-60, -60), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));

  run(R"lua(
    gov.objectRotation = mat3(0, 0, 1, 0, 1, 0, -1, 0, 0)
    gov.viewOffset = vec3(0.5, 0.2, 0)
    gov.cameraDirection = vec3(1, 0, 0)
  )lua");
  // The flags are kept per swapchain image; a setter marks them so the images are rendered again.
  EXPECT_TRUE(v->dirtyImages.size() > 0 && v->dirtyImages[0]) << "the setters mark the images";
  settle();
  const std::vector<float> after = readOwnTarget(v);
  ASSERT_EQ(before.size(), after.size());
  // The target stays the same to within 1e-6 per float after settling, although all three inputs
  // changed.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), [](float a, float b) {
    return std::abs(a - b) < 1e-6f;
  })) << "an icon camera ignores objectRotation, viewOffset and cameraDirection";
}

TEST_F(GameObjectViewTest, ModelWithoutSphereIsFramedAroundItsUnturnedBoxCentre) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('rock'))");
  VXGameObjectView* v = view();
  const Model& rock = *v->model;
  // Without a bounding sphere or an icon_camera placeholder, the view frames the model from its
  // bounding box.
  ASSERT_FALSE(rock.hasBoundingSphere);
  ASSERT_EQ(rock.placeholders.count("icon_camera"), 0u);
  run("gov.objectRotation = mat3(0, 0, 1, 0, 1, 0, -1, 0, 0); gov.cameraDirection = vec3(0, 0.6, 0.8)");

  float objectBlock[36], lightBlock[4];
  v->time = 2.5f;
  // The object block holds 36 floats: the look-at times object matrix, then the object matrix
  // alone, then the eye position with w set to 1.
  v->writeObjectBlocks(objectBlock, lightBlock);
  const glm::dvec3 centre = (glm::dvec3(rock.boundsMax) + glm::dvec3(rock.boundsMin)) * 0.5;
  const glm::dvec3 half = (glm::dvec3(rock.boundsMax) - glm::dvec3(rock.boundsMin)) * 0.5;
  // The eye distance is the larger of the x and y half extents divided by the tangent of the fixed
  // angle, plus half of the z half extent. The box centre is taken before the rotation is applied.
  const double distance = std::max(half.x, half.y) / std::tan(0.2617995) + 0.5 * half.z;
  // The camera direction (0, 0.6, 0.8) has length 1, so the eye lies exactly that distance from
  // the centre.
  const glm::dvec3 eye = centre + distance * glm::dvec3(0, 0.6, 0.8);
  EXPECT_NEAR(objectBlock[32], eye.x, 1e-5);
  EXPECT_NEAR(objectBlock[33], eye.y, 1e-5);
  EXPECT_NEAR(objectBlock[34], eye.z, 1e-5);
  EXPECT_EQ(objectBlock[35], 1.0f);
  // The object matrix is the rotation; the first block is look-at x object matrix.
  const glm::dmat4 m(v->objectRotation);
  // Built in doubles with y up, then narrowed to floats, which is why the matrix is compared with
  // a 1e-5 tolerance.
  const glm::mat4 expected(glm::lookAtRH(eye, centre, glm::dvec3(0, 1, 0)) * m);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(objectBlock[i], (&expected[0][0])[i], 1e-5) << i;
    EXPECT_NEAR(objectBlock[16 + i], float((&m[0][0])[i]), 1e-6) << i;
  }
  EXPECT_NEAR(lightBlock[0], 0.41959f, 1e-5);
  EXPECT_NEAR(lightBlock[1], 0.75526f, 1e-5);
  EXPECT_NEAR(lightBlock[2], 0.50351f, 1e-5);
  EXPECT_EQ(lightBlock[3], 2.5f);

  // The rock in the picture: centred, so the target's centre is covered.
  settle();
  const std::vector<float> texels = readOwnTarget(v);
  EXPECT_GT(texel(texels, v->ownTarget->width, 32, 32).a, 0.99f);
}

// A width of 1 gives no target and no quad, yet the child colour view is still drawn: red at the
// centre, and the background at (35, 35), outside its -20..20 square.
TEST_F(GameObjectViewTest, TinyRenderSizeMakesNoTargetButSubviewsStillDraw) {
  run(R"lua(
    gov = GameObjectView.new(screen, vec2(1, 50))
    gov.size = vec2(100, 100)
    gov:setModel(modelIndex('crate'))
    child = ColorView.new(gov)
    child.size = vec2(40, 40)
    child.color = vec4(1, 0, 0, 1)
  )lua");
  TargetPixels pixels = settle();
  VXGameObjectView* v = view();
  EXPECT_FALSE(v->ownTarget);
  EXPECT_FALSE(v->quadDrawable);
  EXPECT_TRUE(near(pixels.atTreePoint(0, 0), glm::vec4(1, 0, 0, 1)));
  EXPECT_TRUE(near(pixels.atTreePoint(35, 35), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
}

TEST_F(GameObjectViewTest, UnusableRenderSizesAreRefusedWithAnError) {
  // An infinite width, a NaN height and an oversized width are each refused with a logged error
  // and no target.
  for (const char* renderSize : {"vec2(1/0, 40)", "vec2(40, 0/0)", "vec2(100000, 40)"}) {
    SCOPED_TRACE(renderSize);
    const std::string refusal = "ERROR: VXGameObjectView cannot make a target";
    const int before = render_test::mainLogCount(refusal);
    run(std::string("gov = GameObjectView.new(screen, ") + renderSize +
        "); gov.size = vec2(40, 40); gov:setModel(modelIndex('crate'))");
    ASSERT_TRUE(harness->runFrame(kBackground));
    EXPECT_FALSE(view()->ownTarget);
    ASSERT_TRUE(harness->runFrame(kBackground));
    // Two frames pass but only one refusal line is logged, so the view does not try again on every
    // frame.
    EXPECT_EQ(render_test::mainLogCount(refusal), before + 1) << "refused once";
    // Removing the view keeps it from drawing in the next case's frames.
    run("screen:removeSubview(gov); gov = nil");
  }
}

// The camera block is written on the first frame, using the view's aspect at that moment; later
// resizes leave it unchanged.
TEST_F(GameObjectViewTest, CameraBlockIsMadeOnceWithTheFirstAspect) {
  struct Case {
    const char* global;
    const char* sizing;  // run before the first frame
    float aspect;
  };
  const Case cases[] = {
      {"gov", "", 1.0f},  // the initial size (-100, -100) gives aspect 1
      {"child", "child.size = vec2(64, 32)", 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.global);
    const std::string name = c.global;
    run(name + " = GameObjectView.new(screen, vec2(32, 32))\n" + c.sizing + "\n" + name +
        ":setModel(modelIndex('rock'))");
    ASSERT_TRUE(harness->runFrame(kBackground));
    VXGameObjectView* v = view(name);
    ASSERT_TRUE(v->cameraBufferCreated);
    EXPECT_EQ(v->cameraAspect, c.aspect);
    // Projection (infinite far plane, reversed depth, y turned over), identity view, zeros.
    const float t = std::tan(0.2617995f);
    std::vector<float> expected(VXGameObjectView::kCameraBlockSize / sizeof(float), 0.0f);
    // Column-major floats: [0] is 1 / (t * aspect), so aspect 2 halves it. [5] is negative, which
    // turns y over. [11] is -1 and [14] is the depth constant. Floats 16, 21, 26 and 31 are the
    // diagonal of the identity view matrix, and every other float is zero.
    expected[0] = 1.0f / (t * c.aspect);
    expected[5] = -1.0f / t;
    expected[11] = -1.0f;
    expected[14] = 0.00011920928955078125f;
    expected[16] = expected[21] = expected[26] = expected[31] = 1.0f;
    const std::vector<float> block = readCameraBlock(v);
    ASSERT_EQ(block.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(block[i], expected[i]) << "float " << i;

    // The size now has an aspect of 1/3, yet the block and the stored aspect stay as they were on
    // the first frame.
    run(name + ".size = vec2(30, 90)");
    ASSERT_TRUE(harness->runFrame(kBackground));
    EXPECT_EQ(v->cameraAspect, c.aspect);
    EXPECT_EQ(readCameraBlock(v), block) << "the block is made once";
  }
}

TEST_F(GameObjectViewTest, SetModelKeepsWhatItIsNotGiven) {
  run(R"lua(
    calls = {}
    gov = GameObjectView.new(screen, vec2(32, 32))
    gov:setModel(modelIndex('crate'), function(index, name)
      calls[#calls + 1] = name
      if name == 'icon_camera' then return nil end
      if name == 'static_box' then return {modelIndex('rock')} end
      return {modelIndex('rock'), 0.5}
    end)
  )lua");
  VXGameObjectView* v = view();
  Model* crate = v->model;
  // The callback is called once per placeholder, in the order the model's placeholder table
  // iterates.
  ASSERT_GT(crate->placeholders.size(), 2u);
  // Called once per placeholder, in ascending name order.
  std::vector<std::string> names;
  for (const auto& entry : crate->placeholders) names.push_back(entry.first);
  ASSERT_EQ(evalNumber("#calls"), double(names.size()));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(eval("calls[" + std::to_string(i + 1) + "]"), names[i]);
  EXPECT_EQ(v->subModels.count("icon_camera"), 0u) << "a nil result skips the node";
  ASSERT_EQ(v->subModels.size(), names.size() - 1);
  // A one-element result gives scale 1; a second number becomes the scale.
  EXPECT_EQ(v->subModels.at("static_box").scale, 1.0);
  EXPECT_EQ(v->subModels.at("bounding_sphere").scale, 0.5);
  const auto table = v->subModels;

  // An index of -1 records the pending index and keeps the current model.
  run("gov:setModel(-1)");
  EXPECT_EQ(v->model, crate);
  EXPECT_EQ(v->pendingModelIndex, -1);
  run("gov:setModel(modelIndex('rock'))");
  EXPECT_NE(v->model, crate);
  // With no function given, a new model keeps the existing sub-model table.
  EXPECT_EQ(v->subModels.size(), table.size()) << "a nil function keeps the sub-models";

  struct Case {
    const char* function;
    const char* message;
  };
  // Each case fails in a different way: the function raises, returns a non-table, or returns
  // entries that are not numbers. The error names the fault, and the table is left unchanged.
  const Case cases[] = {
      {"function() error('boom') end", "boom"},
      {"function() return 5 end", "where a table or nil belongs"},
      {"function() return {'x'} end", "both numbers"},
      {"function() return {1, 'big'} end", "both numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const std::string exception = "Exception calling lua function VXGameObjectView:";
    const int exceptions = render_test::mainLogCount(exception);
    const std::string error = runError(std::string("gov:setModel(modelIndex('crate'), ") + c.function + ")");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(v->subModels.size(), table.size()) << "the table stays as it was";
    // Only an error raised inside the function is logged as an exception call.
    if (std::string(c.message) == "boom") {
      EXPECT_EQ(render_test::mainLogCount(exception), exceptions + 1);
    }
  }
  // A false function logs per node and leaves an empty table.
  const std::string nilCall = "Trying to call nil function VXGameObjectView:";
  const int nilCalls = render_test::mainLogCount(nilCall);
  // With false in place of a function, each placeholder logs a nil-function line and the table
  // ends up empty.
  run("gov:setModel(modelIndex('crate'), false)");
  EXPECT_EQ(render_test::mainLogCount(nilCall), nilCalls + int(names.size())) << "one line per node";
  EXPECT_TRUE(v->subModels.empty());
}

TEST_F(GameObjectViewTest, BonedModelGetsItsPoseOnceAndDropsTheRetainedValue) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64)\n"
      "gov:setModel(modelIndex('walker'), nil, {kept = true})");
  VXGameObjectView* v = view();
  ASSERT_TRUE(v->model->skinned);
  EXPECT_TRUE(v->retainedFunction);
  settle();
  // After the frames, a boned model has released the retained value and drawn through the boned
  // drawable alone.
  EXPECT_FALSE(v->retainedFunction) << "a boned model releases the retained value";
  ASSERT_TRUE(v->bonedObjectDrawable);
  EXPECT_FALSE(v->objectDrawable);

  BonePoseOutput expected{};
  BoneLimits limits;
  std::map<int32_t, BoneRotationOverride> overrides;
  const std::vector<ModelBone>* frame0 = &v->model->keyFrames.at(0).bones;
  // Recomputes the pose with the identity rotation and key frame 0 for all three frames, then
  // compares its bytes with the view's bone output.
  BonePoseEvaluator::evaluateForGameObjectView(expected, glm::mat3(1.0f), *v->model, limits, overrides, frame0,
                                               frame0, frame0, 0.5f, 1.0f, 1.0);
  EXPECT_EQ(std::memcmp(&expected, &v->bones, sizeof expected), 0);
  // The block the boned drawable read in the last render of the current image.
  vkDeviceWaitIdle(harness->context.device);
  // Changing viewOffset marks the images, so the frame after it renders again and writes the bone
  // block v1 read below.
  run("gov.viewOffset = vec3(0, 0, 0)");
  ASSERT_TRUE(harness->runFrame(kBackground));
  vkDeviceWaitIdle(harness->context.device);
  const void* block = mappedBlock(*v->bonedObjectDrawable, "v1");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, &expected, sizeof expected), 0);
  const std::vector<float> texels = readOwnTarget(v);
  float covered = 0.0f;
  // Sums the alpha channel, every fourth float from index 3.
  for (size_t i = 3; i < texels.size(); i += 4) covered += texels[i];
  EXPECT_GT(covered, 20.0f) << "the posed walker is drawn";
}

TEST_F(GameObjectViewTest, RemovedModelDrawsNoQuadAndARerenderClearsTheTarget) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('crate'))");
  settle();
  VXGameObjectView* v = view();
  run("gov:removeModel()");
  TargetPixels pixels = frameAndRead(kBackground);
  EXPECT_TRUE(near(pixels.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
  // Float (32 * 64 + 32) * 4 + 3 is the alpha at the target's centre. It stays opaque: removing
  // the model stops the quad but does not clear the target.
  EXPECT_GT(readOwnTarget(v)[(32 * 64 + 32) * 4 + 3], 0.99f) << "nothing re-rendered without a marking";
  run("gov.viewOffset = vec3(1, 0, 0)");
  settle();
  const std::vector<float> texels = readOwnTarget(v);
  // A marked re-render with no model clears every float of the target to zero.
  for (size_t i = 0; i < texels.size(); ++i) ASSERT_EQ(texels[i], 0.0f) << i;
}

TEST_F(GameObjectViewTest, ModelIndexThatCannotBeLoadedIsLoggedAndDrawsNothing) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('crate'))");
  settle();
  VXGameObjectView* v = view();
  ASSERT_NE(v->model, nullptr);
  const int cacheLines = render_test::mainLogCount(":ERROR:Failed to load model with index:654321");
  const int viewLines = render_test::mainLogCount(":Failed to load model with index:654321");
  // An index that cannot be loaded drops the model at once.
  run("gov:setModel(654321)");
  EXPECT_EQ(v->model, nullptr);
  const TargetPixels pixels = settle();
  EXPECT_EQ(render_test::mainLogCount(":ERROR:Failed to load model with index:654321"), cacheLines + 1);
  // The shorter text matches both lines: the cache's ERROR line when loading fails, and the view's
  // own line, which comes only at the next frame. So it grows by two while the ERROR text grows by
  // one.
  EXPECT_EQ(render_test::mainLogCount(":Failed to load model with index:654321"), viewLines + 2)
      << "the cache's line and, at the next frame only, the view's";
  EXPECT_TRUE(near(pixels.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
}

TEST_F(GameObjectViewTest, MaskTextureNilMeansWhiteAndRebuildsTheQuad) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('crate'))");
  settle();
  VXGameObjectView* v = view();
  ASSERT_TRUE(v->maskTexture);
  EXPECT_NE(v->maskTexture->path.find("img/circleMask256.png"), std::string::npos);
  const VXDrawable* before = v->quadDrawable.get();
  ASSERT_NE(before, nullptr);
  // A nil mask means the white texture. The quad is dropped at once and built again on the next
  // frame.
  run("gov:setMaskTexture(nil)");
  EXPECT_NE(v->maskTexture->path.find("img/white8.png"), std::string::npos);
  EXPECT_FALSE(v->quadDrawable);
  // Without masking the picture's transparent corner shows the background, its opaque centre the
  // crate; the circle no longer cuts anything away.
  TargetPixels pixels = settle();
  EXPECT_TRUE(v->quadDrawable);
  EXPECT_FALSE(near(pixels.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
  run("gov:setMaskTexture(nil)");
  // Setting the mask it already has leaves the quad in place.
  EXPECT_TRUE(v->quadDrawable) << "the same mask changes nothing";
}

TEST_F(GameObjectViewTest, ColourAndGreyScaleActThroughTheQuadAlone) {
  run("gov = GameObjectView.new(screen, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('crate'))");
  TargetPixels plain = settle();
  VXGameObjectView* v = view();
  const std::vector<bool> marked = v->dirtyImages;
  run("gov.greyScale = true; gov.color = vec4(1, 1, 1, 1)");
  // Colour and grey scale are applied when the quad is drawn, so they mark no image for
  // re-rendering.
  EXPECT_EQ(v->dirtyImages, marked) << "colour and grey scale mark no image";
  TargetPixels grey = frameAndRead(kBackground);
  const glm::vec4 g = grey.atTreePoint(0, 0);
  EXPECT_NEAR(g.r, g.g, 2.0f / 255.0f);
  EXPECT_NEAR(g.g, g.b, 2.0f / 255.0f);
  EXPECT_FALSE(near(plain.atTreePoint(0, 0), g)) << "the crate's colour is not grey";
  // A colour with zero alpha hides the picture fully, leaving the background.
  run("gov.greyScale = false; gov.color = vec4(1, 1, 1, 0)");
  TargetPixels clear = frameAndRead(kBackground);
  EXPECT_TRUE(near(clear.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)));
}

TEST_F(GameObjectViewTest, QuadFormsForXRayAndClippingAndTheLayoutSlotsMark) {
  struct Case {
    bool clipped, xRay;
    const char* quad;
    bool hasXRayQuad;
  };
  // A clipping parent gives the Clip pipeline and no separate x-ray quad, even with x-ray on.
  // Without clipping, x-ray adds a second quad on the XRay pipeline.
  const Case cases[] = {
      {false, false, "drawQuadTexturedNonPremultipledMasked", false},
      {false, true, "drawQuadTexturedNonPremultipledMasked", true},
      {true, true, "drawQuadTexturedNonPremultipledMaskedClip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quad);
    run("child = ColorView.new(screen); child.size = vec2(100, 100)\n"
        "gov = GameObjectView.new(child, vec2(64, 64)); gov.size = vec2(64, 64); gov:setModel(modelIndex('crate'))");
    run(std::string("child:setClipChildren(") + (c.clipped ? "true" : "false") + ")");
    run(std::string("gov.renderXRay = ") + (c.xRay ? "true" : "false"));
    TargetPixels pixels = settle();
    VXGameObjectView* v = view();
    ASSERT_TRUE(v->quadDrawable);
    EXPECT_EQ(v->quadDrawable->pipelineName, c.quad);
    EXPECT_TRUE(v->quadDrawable->ready());
    EXPECT_EQ(bool(v->xRayQuadDrawable), c.hasXRayQuad);
    if (v->xRayQuadDrawable) {
      EXPECT_EQ(v->xRayQuadDrawable->pipelineName, "drawQuadTexturedNonPremultipledMaskedXRay");
    }
    EXPECT_FALSE(near(pixels.atTreePoint(0, 0), glm::vec4(kBackground[0], kBackground[1], kBackground[2], 1)))
        << "the crate is shown";
    // The parent is removed so the next case starts from a fresh view tree.
    run("screen:removeSubview(child); child = nil; gov = nil");
  }

  // Slots 25 and 26 (the relative view and position) mark every image, changed or not.
  run("gov = GameObjectView.new(screen, vec2(32, 32)); gov.size = vec2(32, 32); gov:setModel(modelIndex('rock'))");
  settle();
  VXGameObjectView* v = view();
  auto allClear = [v] {
    for (bool dirty : v->dirtyImages) {
      if (dirty) return false;
    }
    return true;
  };
  auto allMarked = [v] {
    for (bool dirty : v->dirtyImages) {
      if (!dirty) return false;
    }
    // An empty flag list does not count as all marked.
    return !v->dirtyImages.empty();
  };
  // The flags are cleared by hand so that the mark from each setter can be seen on its own.
  std::fill(v->dirtyImages.begin(), v->dirtyImages.end(), false);
  // Setting the current relative position, or the current relative view, marks every image
  // although nothing changed.
  v->setRelativePosition(v->relativePosition);
  EXPECT_TRUE(allMarked());
  std::fill(v->dirtyImages.begin(), v->dirtyImages.end(), false);
  v->setRelativeView(v->parent);
  EXPECT_TRUE(allMarked());
  std::fill(v->dirtyImages.begin(), v->dirtyImages.end(), false);
  // An unchanged size marks nothing, while a one-pixel change in width marks every image.
  run("gov.size = vec2(32, 32)");
  EXPECT_TRUE(allClear()) << "the same size marks nothing";
  run("gov.size = vec2(33, 32)");
  EXPECT_TRUE(allMarked());
}

// Fins along the shared edges of an edge-decal material go through the decal drawables, with the
// same camera and light (and, for a boned model, the same pose) as the model itself.
TEST_F(GameObjectViewTest, EdgeDecalsDrawThroughTheirOwnDrawables) {
  // The grass tuft is a flat disc with fins standing on its shared edges; seen from the side, only
  // the fins reach above the disc. With the tuft's material remapped to one without edge decals
  // the same disc has none.
  const int32_t plain = testModel("testPlainGrass", "{ name = 'testPlainGrass', path = 'grass.glb', "
                                                    "materialRemap = { grass = 'leaf' } }");
  // A composite of the walker with the grass attached to its head bone, so the edge decals must
  // follow the bones.
  const int32_t boned = testModel("testWalkerWithGrass", "{ name = 'testWalkerWithGrass', compositeInfo = "
                                                         "{ { path = 'walker.glb' }, "
                                                         "{ path = 'grass.glb', boneName = 'head' } } }");
  run("gov = GameObjectView.new(screen, vec2(96, 96)); gov.size = vec2(96, 96); gov:setModel(modelIndex('grass'))\n"
      "child = GameObjectView.new(screen, vec2(96, 96)); child.size = vec2(96, 96); child:setModel(" +
      std::to_string(plain) + ")");
  settle();
  VXGameObjectView* grass = view();
  VXGameObjectView* bare = view("child");
  ASSERT_FALSE(grass->model->edgeDecals.empty());
  ASSERT_TRUE(bare->model->edgeDecals.empty());
  EXPECT_GT(grass->modelBuffers.edgeDecalVertexCount, 0u);
  ASSERT_TRUE(grass->decalDrawable);
  EXPECT_EQ(grass->decalDrawable->pipelineName, "objectToTextureDecal");
  EXPECT_FALSE(grass->bonedDecalDrawable);
  EXPECT_FALSE(bare->decalDrawable);
  vkDeviceWaitIdle(harness->context.device);
  // The decal drawable's object block v0 and light block f0 hold the same bytes as the object
  // drawable's.
  for (const char* block : {"v0", "f0"}) {
    const size_t size = std::string(block) == "v0" ? VXGameObjectView::kObjectBlockSize
                                                   : VXGameObjectView::kLightBlockSize;
    EXPECT_EQ(std::memcmp(mappedBlock(*grass->decalDrawable, block), mappedBlock(*grass->objectDrawable, block), size),
              0)
        << block;
  }
  // Target rows run from the top, so the first 3/8 of the height, 36 of 96 rows, lie above the
  // disc.
  const int above = grass->ownTarget->height * 3 / 8;  // rows above the disc
  // The grass must cover at least 20 more texels there than the same disc without edge decals.
  EXPECT_GT(coveredTexels(grass, 0, above), coveredTexels(bare, 0, above) + 20) << "the fins stand above the disc";

  run("child:setModel(" + std::to_string(boned) + ")");
  settle();
  ASSERT_TRUE(bare->model->skinned);
  ASSERT_FALSE(bare->model->edgeDecals.empty());
  ASSERT_TRUE(bare->bonedDecalDrawable);
  EXPECT_EQ(bare->bonedDecalDrawable->pipelineName, "objectToTextureBonedDecal");
  EXPECT_FALSE(bare->decalDrawable);
  vkDeviceWaitIdle(harness->context.device);
  // The boned decal drawable shares the object block v0 and the bone block v1 with the boned
  // object drawable.
  for (const char* block : {"v0", "v1"}) {
    const size_t size = std::string(block) == "v0" ? VXGameObjectView::kObjectBlockSize
                                                   : VXGameObjectView::kBoneBlockSize;
    EXPECT_EQ(std::memcmp(mappedBlock(*bare->bonedDecalDrawable, block),
                          mappedBlock(*bare->bonedObjectDrawable, block), size),
              0)
        << block;
  }
}

// A mask texture of the game's own making: the picture shows where the mask is opaque only.
TEST_F(GameObjectViewTest, MaskTextureCutsThePictureWhereItIsTransparent) {
  // The process id in the folder name keeps runs started side by side from writing the same file.
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("gameObjectMask_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // 16 x 16: the left half opaque white, the right half transparent.
  std::vector<uint8_t> rgba(16 * 16 * 4, 255);
  for (int y = 0; y < 16; ++y) {
    // Sets alpha to 0 in columns 8..15 of every row.
    for (int x = 8; x < 16; ++x) rgba[(size_t(y) * 16 + x) * 4 + 3] = 0;
  }
  const std::string path = render_test::writePng((folder / "halfMask.png").string(), 16, 16, 4, rgba);
  ImageTexture* mask = render_test::sharedCache().cache->getTextureAbsolute(path, false, false, false);
  run("gov = GameObjectView.new(screen, vec2(128, 128)); gov.size = vec2(128, 128)\n"
      "gov:setModel(modelIndex('crate'))");
  VXGameObjectView* v = view();
  const glm::vec4 background(kBackground[0], kBackground[1], kBackground[2], 1);
  // Near the centre both sides show the crate through the default circle.
  TargetPixels circle = settle();
  ASSERT_FALSE(near(circle.atTreePoint(-12, 0), background));
  ASSERT_FALSE(near(circle.atTreePoint(12, 0), background));
  v->setMaskTexture(mask);
  EXPECT_EQ(v->maskTexture, mask);
  // A mask set from C++ also drops the quads, so they are built again with the new texture.
  EXPECT_FALSE(v->quadDrawable) << "the quads are built again with the new mask";
  TargetPixels half = settle();
  EXPECT_FALSE(near(half.atTreePoint(-12, 0), background)) << "the mask's opaque half shows the crate";
  EXPECT_TRUE(near(half.atTreePoint(12, 0), background)) << "its transparent half shows the background";
  // The crate's own transparent corner stays clear even where the mask is opaque.
  EXPECT_TRUE(near(half.atTreePoint(-60, 60), background)) << "the crate's transparent corner stays clear";
  std::error_code ignored;
  // Given an error code, remove_all reports failure through it and does not throw.
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(GameObjectViewTest, LuaPropertiesAndDescription) {
  run(R"lua(
    gov = GameObjectView.new(screen, vec2(16, 16))
    gov.size = vec2(12, 7)
    gov.animates = true
    gov.cameraDirection = vec3(0, 1, 0)
  )lua");
  EXPECT_EQ(eval("gov.animates"), "true");
  EXPECT_EQ(evalNumber("gov.cameraDirection.y"), 1.0);
  // Unset properties read back their defaults: a zero view offset, opaque colour and no grey
  // scale.
  EXPECT_EQ(evalNumber("gov.viewOffset.x"), 0.0);
  EXPECT_EQ(evalNumber("gov.color.w"), 1.0);
  EXPECT_EQ(eval("gov.greyScale"), "false");
  const std::string description = view()->description();
  // The description starts with the class name and the view's address, then gives the size with
  // two decimals and the subviews heading.
  EXPECT_EQ(description.rfind("VXGameObjectView 0x", 0), 0u) << description;
  EXPECT_NE(description.find("(12.00,7.00)\nsubviews:\n"), std::string::npos) << description;
}

}  // namespace
}  // namespace ui_test
