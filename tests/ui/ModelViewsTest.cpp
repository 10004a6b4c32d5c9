// The model view (a model drawn in the tree's pass, its pipelines, remap, radial mask and model
// hit test), the model-image view and the model-text view, in the application's frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "objects/Model.h"
#include "render/CacheTestSupport.h"
#include "render/CameraUBO.h"
#include "render/RenderTestSupport.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "terrain/MaterialTable.h"
#include "ui/VXModelImageView.h"
#include "ui/VXModelTextView.h"
#include "ui/VXModelView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// kClearColour is the clear colour passed to each frame, and kBackgroundPixel is the same colour
// as a vec4 to compare read-back pixels against, so a pixel equal to it was left untouched by the
// views.
constexpr std::array<float, 4> kClearColour = {0.2f, 0.3f, 0.4f, 1.0f};
const glm::vec4 kBackgroundPixel(0.2f, 0.3f, 0.4f, 1.0f);

// Compares all four channels and allows 1.5/255, so a value such as 0.3 (76.5 in 8 bits) still
// matches after the target stores it as 76 or 77.
bool nearColour(const glm::vec4& a, const glm::vec4& b, float tolerance = 1.5f / 255.0f) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

// Each global a test assigns is listed in globals next to the base fixture's own. The Lua helper
// modelIndex turns a model name such as 'crate' into the index that setModel takes, through
// common/model's modelIndexForName.
class ModelViewsTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.insert(globals.end(), {"mv", "panel", "image", "label", "holder", "modelIndex"});
    run("modelIndex = function(name) return vxrequire('common/model'):modelIndexForName(name) end");
  }
  template <class V>
  V* view(const std::string& global) {
    return dynamic_cast<V*>(viewNamed(global));
  }
  // Both helpers use the render tests' shared cache; material converts the table's index for a
  // name to int32_t to match the Lua-facing indices.
  VXCache& cache() { return *render_test::sharedCache().cache; }
  int32_t material(const std::string& key) { return int32_t(cache().materialTable->materialIndexForName(key)); }
};

// ---- Model view ----

TEST_F(ModelViewsTest, ModelViewDrawsTheModelAndColourChangesNoPixel) {
  // The crate model is scaled by 60 in a 100 by 100 view on the screen.
  run("mv = ModelView.new(screen); mv.size = vec2(100, 100); mv.scale3D = vec3(60, 60, 60)\n"
      "mv:setModel(modelIndex('crate'))");
  // The frame runs twice and only the second read is kept as the reference for the colour
  // comparison below.
  TargetPixels first = frameAndRead(kClearColour);
  first = frameAndRead(kClearColour);
  VXModelView* v = view<VXModelView>("mv");
  ASSERT_TRUE(v->objectDrawable);
  EXPECT_EQ(v->objectDrawable->pipelineName, "objectUI");
  // The crate (a unit box standing on its origin) sits above the view's centre.
  EXPECT_FALSE(nearColour(first.atTreePoint(0, 10), kBackgroundPixel));
  EXPECT_TRUE(nearColour(first.atTreePoint(0, -40), kBackgroundPixel));
  // A red tint with alpha 0.2 is set, and then every sampled pixel must equal the earlier frame:
  // the model view's colour does not change its drawing.
  run("mv.color = vec4(1, 0, 0, 0.2)");
  TargetPixels second = frameAndRead(kClearColour);
  // Every fourth pixel in each direction is compared, and the first difference stops the test with
  // its coordinates.
  for (int y = 0; y < first.height; y += 4) {
    for (int x = 0; x < first.width; x += 4) ASSERT_EQ(first.at(x, y), second.at(x, y)) << x << "," << y;
  }
}

// Each row sets the parent's clipping, the view's depth test and optionally the radial mask, and
// then names the pipeline the view's object drawable must use.
TEST_F(ModelViewsTest, ModelViewPipelineFollowsMaskDepthAndClipping) {
  struct Row {
    bool radial, depth, clipped;
    const char* pipeline;
  };
  const Row rows[] = {
      {true, true, true, "objectUIRadialMaskClip"}, {true, true, false, "objectUIRadialMask"},
      {true, false, true, "objectUIRadialMaskNoDepth"}, {false, true, true, "objectUIClip"},
      {false, true, false, "objectUI"}, {false, false, true, "objectUINoDepth"},
  };
  // Each row builds a new panel and model view, and removes them at the end of the loop, so no row
  // sees a drawable from the one before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pipeline);
    run("panel = ColorView.new(screen); panel.size = vec2(200, 200)\n"
        "mv = ModelView.new(panel); mv.size = vec2(80, 80); mv.scale3D = vec3(40, 40, 40)\n"
        "mv:setModel(modelIndex('rock'))");
    run(std::string("panel:setClipChildren(") + (row.clipped ? "true" : "false") + ")");
    run(std::string("mv:setDepthTestEnabled(") + (row.depth ? "true" : "false") + ")");
    // A fraction of 0.5 switches the radial mask on; rows without this call leave it off.
    if (row.radial) run("mv:setRadialMaskFraction(0.5)");
    // One frame is enough to build the drawable and make it ready.
    ASSERT_TRUE(harness->runFrame(kClearColour));
    VXModelView* v = view<VXModelView>("mv");
    ASSERT_TRUE(v->objectDrawable);
    EXPECT_EQ(v->objectDrawable->pipelineName, row.pipeline);
    EXPECT_TRUE(v->objectDrawable->ready());
    run("screen:removeSubview(panel); panel = nil; mv = nil");
  }
}

TEST_F(ModelViewsTest, RadialMaskFractionSwitchesAndOnlyASwitchRebuilds) {
  run("mv = ModelView.new(screen); mv.size = vec2(80, 80); mv.scale3D = vec3(40, 40, 40)\n"
      "mv:setModel(modelIndex('rock'))");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  VXModelView* v = view<VXModelView>("mv");
  // A fraction of 1.0 leaves the mask off; as it was already off, the drawable built in the first
  // frame is kept.
  run("mv:setRadialMaskFraction(1.0)");
  EXPECT_FALSE(v->radialMaskEnabled);
  EXPECT_TRUE(v->objectDrawable) << "switching off what is off builds nothing";
  // Switching the mask on drops the drawable at once, and the next frame builds it again with the
  // mask pipeline.
  run("mv:setRadialMaskFraction(0.5)");
  EXPECT_TRUE(v->radialMaskEnabled);
  EXPECT_FALSE(v->objectDrawable);
  ASSERT_TRUE(harness->runFrame(kClearColour));
  const VXDrawable* built = v->objectDrawable.get();
  ASSERT_NE(built, nullptr);
  // kBlockSize counts bytes, so the array holds kBlockSize/4 floats; the float at index 43 holds
  // the fraction that writeBlock copies in.
  float block[VXModelView::kBlockSize / 4];
  v->writeBlock(block, 1.0f, glm::dvec3(0), glm::dvec3(0));
  EXPECT_EQ(block[43], 0.5f);
  // Changing the fraction while the mask is on only changes what writeBlock writes; the drawable
  // pointer stays the same.
  run("mv:setRadialMaskFraction(0.25)");
  EXPECT_EQ(v->objectDrawable.get(), built) << "a new fraction alone builds nothing";
  v->writeBlock(block, 1.0f, glm::dvec3(0), glm::dvec3(0));
  EXPECT_EQ(block[43], 0.25f);
  // A value this close to 1 switches the mask off as 1.0 does, but the stored fraction stays at
  // 0.25.
  run("mv:setRadialMaskFraction(0.999995)");
  EXPECT_FALSE(v->radialMaskEnabled);
  EXPECT_EQ(v->radialMaskFraction, 0.25f) << "switching off keeps the fraction";
}

TEST_F(ModelViewsTest, BonedModelIsRefusedOncePerRequestAndLeavesNothing) {
  run("mv = ModelView.new(screen); mv.size = vec2(80, 80); mv.scale3D = vec3(40, 40, 40)\n"
      "mv:setUsesModelHitTest(true); mv:setModel(modelIndex('crate'))");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  VXModelView* v = view<VXModelView>("mv");
  ASSERT_TRUE(v->objectDrawable);
  // The refusal is counted by its prefix in the main log.
  const std::string refusal = "ERROR:VXModelView does not support boned models:";
  const int before = render_test::mainLogCount(refusal);
  run("mv:setModel(modelIndex('walker'))");
  // Three frames after a single setModel add only one refusal: it is logged per call, not per
  // frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(harness->runFrame(kClearColour));
  EXPECT_EQ(render_test::mainLogCount(refusal), before + 1);
  run("mv:setModel(modelIndex('walker'))");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  EXPECT_EQ(render_test::mainLogCount(refusal), before + 2) << "once per request";
  // The refusal also clears the crate that was loaded before, including its buffers and drawable.
  EXPECT_EQ(v->model, nullptr);
  EXPECT_FALSE(v->objectDrawable);
  EXPECT_EQ(v->modelBuffers.vertexCount, 0);
  // The walker's model hit test misses: the view holds no model.
  const glm::dvec3 centre(v->finalTransform * glm::dvec4(40, 40, 0, 1));
  EXPECT_FALSE(v->containsRay(centre + glm::dvec3(0, 10, 500), glm::dvec3(0, 0, -1)));
}

TEST_F(ModelViewsTest, ModelIndexThatCannotBeLoadedLeavesTheViewWithoutAModel) {
  run("mv = ModelView.new(screen); mv.size = vec2(100, 100); mv.scale3D = vec3(60, 60, 60)\n"
      "mv:setUsesModelHitTest(true); mv:setModel(modelIndex('crate'))");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  VXModelView* v = view<VXModelView>("mv");
  ASSERT_TRUE(v->objectDrawable);
  const std::string failure = ":ERROR:Failed to load model with index:654321";
  const int before = render_test::mainLogCount(failure);
  // Two frames are run after one request, and the failure must be logged only once.
  run("mv:setModel(654321)");
  frameAndRead(kClearColour);
  const TargetPixels pixels = frameAndRead(kClearColour);
  EXPECT_EQ(render_test::mainLogCount(failure), before + 1) << "asked for once per request";
  EXPECT_EQ(v->model, nullptr);
  EXPECT_FALSE(v->objectDrawable);
  EXPECT_EQ(v->modelBuffers.vertexCount, 0);
  EXPECT_TRUE(nearColour(pixels.atTreePoint(0, 10), kBackgroundPixel)) << "the crate is gone";
  // (50, 50) is the centre of this 100 by 100 view.
  const glm::dvec3 centre(v->finalTransform * glm::dvec4(50, 50, 0, 1));
  EXPECT_FALSE(v->containsRay(centre + glm::dvec3(0, 10, 500), glm::dvec3(0, 0, -1)));
}

TEST_F(ModelViewsTest, RemapReadsNumbersAndRefusesABadDefault) {
  run("mv = ModelView.new(screen)");
  VXModelView* v = view<VXModelView>("mv");
  // Only number-like pairs become remap entries: [3]=7 is kept, ['4']='9' becomes 4→9, [5]='x' and
  // y=2 are dropped, and default=11 sets defaultMaterial.
  run("mv:setModel(modelIndex('rock'), {[3] = 7, ['4'] = '9', [5] = 'x', y = 2, default = 11})");
  EXPECT_EQ(v->defaultMaterial, 11);
  EXPECT_EQ(v->materialRemap, (std::map<int32_t, int32_t>{{3, 7}, {4, 9}}));
  // A nil remap resets defaultMaterial to -1 and empties the remap.
  run("mv:setModel(modelIndex('rock'), nil)");
  EXPECT_EQ(v->defaultMaterial, -1);
  EXPECT_TRUE(v->materialRemap.empty());
  // A default that is not a number raises a Lua error rather than being skipped.
  const std::string error = runError("mv:setModel(modelIndex('rock'), {default = 'wood'})");
  EXPECT_NE(error.find("default must be a number"), std::string::npos) << error;
}

TEST_F(ModelViewsTest, ModelHitTestUsesFrontFacesOnly) {
  run("mv = ModelView.new(screen); mv.size = vec2(200, 200); mv.scale3D = vec3(60, 60, 60)\n"
      "mv:setModel(modelIndex('crate'))");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  VXModelView* v = view<VXModelView>("mv");
  ASSERT_NE(v->model, nullptr);
  // The view's centre in window space, where the model's origin sits.
  const glm::dvec3 centre(v->finalTransform * glm::dvec4(100, 100, 0, 1));
  // Each ray runs along window-space z, straight down or straight up.
  const glm::dvec3 down(0, 0, -1);
  struct Case {
    const char* what;
    glm::dvec3 origin, direction;
    // rectangle is the expected hit with the model hit test off, and model the expected hit with
    // it on.
    bool rectangle, model;
  };
  const Case cases[] = {
      {"through the crate from the front", centre + glm::dvec3(0, 30, 500), down, true, true},
      {"through the rectangle beside the crate", centre + glm::dvec3(80, -80, 500), down, true, false},
      {"from inside the crate outwards (back faces only)", centre + glm::dvec3(0, 30, -20), -down, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same ray is tested with the model hit test off and then on; off, only the view's
    // rectangle counts.
    run("mv:setUsesModelHitTest(false)");
    EXPECT_EQ(v->containsRay(c.origin, c.direction), c.rectangle);
    run("mv:setUsesModelHitTest(true)");
    EXPECT_EQ(v->containsRay(c.origin, c.direction), c.model);
  }
}

// With X-ray on, an unclipped view gets an outline drawable whose pipeline follows the radial
// mask, and a clipped view gets neither an outline nor a decal drawable.
TEST_F(ModelViewsTest, XRayOutlineFollowsTheMaskAndClippedViewsDrawNone) {
  struct Case {
    bool clipped, radial;
    const char* outline;  // null: no outline
  };
  const Case cases[] = {
      {false, false, "modelViewOutline"},
      {false, true, "objectUIRadialMaskOutline"},
      {true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outline ? c.outline : "clipped");
    run("panel = ColorView.new(screen); panel.size = vec2(200, 200)\n"
        "mv = ModelView.new(panel); mv.size = vec2(80, 80); mv.scale3D = vec3(40, 40, 40); mv.renderXRay = true\n"
        "mv:setModel(modelIndex('crate'))");
    run(std::string("panel:setClipChildren(") + (c.clipped ? "true" : "false") + ")");
    if (c.radial) run("mv:setRadialMaskFraction(0.75)");
    TargetPixels pixels = frameAndRead(kClearColour);
    VXModelView* v = view<VXModelView>("mv");
    ASSERT_TRUE(v->objectDrawable);
    // The clipped case checks that both the outline and the decal drawables are absent.
    if (c.outline) {
      ASSERT_TRUE(v->outlineDrawable);
      EXPECT_EQ(v->outlineDrawable->pipelineName, c.outline);
      EXPECT_TRUE(v->outlineDrawable->ready());
    } else {
      EXPECT_FALSE(v->outlineDrawable);
      EXPECT_FALSE(v->decalDrawable);
    }
    // In every case the crate itself is still drawn.
    EXPECT_FALSE(nearColour(pixels.atTreePoint(0, 20), kBackgroundPixel)) << "the crate is drawn";
    run("screen:removeSubview(panel); panel = nil; mv = nil");
  }
}

// ---- Model-image view ----

TEST_F(ModelViewsTest, ModelImageMaterialColourAndAge) {
  // The image view sits in a panel so that a hidden ancestor can be tested below.
  run("panel = ColorView.new(screen); image = ModelImageView.new(panel); image.size = vec2(40, 40)");
  VXModelImageView* v = view<VXModelImageView>("image");
  const int32_t wood = material("wood");
  run("image.materialIndex = " + std::to_string(wood));
  // materialColor holds the packed colour's bytes from the lowest upward: byte 0 is the low 8 bits
  // and byte 3 the top 8 bits.
  const uint32_t packed = cache().materialTable->materialWithIndex(wood)->packedColor;
  EXPECT_EQ(v->materialColor[0], packed & 0xFF);
  EXPECT_EQ(v->materialColor[3], packed >> 24);
  // An index the table does not have gives an all-zero colour, yet the property still reads back
  // the index that was set.
  run("image.materialIndex = 99999");
  EXPECT_EQ(v->materialColor, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(evalNumber("image.materialIndex"), 99999);

  // Each frame adds dt to the age: 0.25 after one frame, 0.5 after a second frame with the view
  // itself hidden, and still 0.5 after a third frame with the panel hidden.
  harness->dt = 0.25;
  ASSERT_TRUE(harness->runFrame(kClearColour));
  EXPECT_EQ(v->age, 0.25);
  run("image.hidden = true");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  EXPECT_EQ(v->age, 0.5) << "the view's own hiding does not stop its age";
  run("image.hidden = false; panel.hidden = true");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  EXPECT_EQ(v->age, 0.5) << "a hidden ancestor does";
}

TEST_F(ModelViewsTest, ModelImageTexturesAndShader) {
  run("image = ModelImageView.new(screen); image.size = vec2(64, 64)");
  VXModelImageView* v = view<VXModelImageView>("image");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  // Without textures the frame builds no drawable.
  EXPECT_FALSE(v->drawable) << "no drawable without textures";
  run("image:setTextures('img/white8.png', 'img/objectTexturesNormal.png')");
  TargetPixels pixels = frameAndRead(kClearColour);
  ASSERT_TRUE(v->drawable);
  EXPECT_EQ(v->drawable->pipelineName, "modelImage");
  EXPECT_FALSE(nearColour(pixels.atTreePoint(0, 0), kBackgroundPixel)) << "the rectangle is drawn";
  VXDrawable* drawable = v->drawable.get();
  ImageTexture* first = v->firstTexture;

  // Setting the same paths queues no texture writes on the drawable.
  run("image:setTextures('img/white8.png', 'img/objectTexturesNormal.png')");
  EXPECT_TRUE(drawable->pendingTextureWrites[0].empty()) << "the same paths change nothing";
  // A new second path keeps both the drawable and the first texture and queues writes instead; the
  // first entry of the nested pending map names bindings t2 and t3.
  run("image:setTextures('img/white8.png', 'img/objectDecals.png')");
  EXPECT_EQ(v->drawable.get(), drawable);
  EXPECT_EQ(v->firstTexture, first);
  EXPECT_NE(v->secondTexturePath.find("objectDecals"), std::string::npos);
  const auto& pending = drawable->pendingTextureWrites[0];
  ASSERT_FALSE(pending.empty());
  const auto& perImage = pending.begin()->second.begin()->second;
  EXPECT_EQ(perImage.count("t2"), 1u);
  EXPECT_EQ(perImage.count("t3"), 1u);

  // Setting the shader already in use keeps the drawable; another shader drops it, and the next
  // frame builds it with a pipeline of that shader's name.
  run("image:setShader('modelImage')");
  EXPECT_EQ(v->drawable.get(), drawable);
  run("image:setShader('tests/modelImageTint')");
  EXPECT_FALSE(v->drawable);
  ASSERT_TRUE(harness->runFrame(kClearColour));
  ASSERT_TRUE(v->drawable);
  EXPECT_EQ(v->drawable->pipelineName, "tests/modelImageTint");
  // The description holds the first texture path followed by a closing parenthesis.
  const std::string description = v->description();
  EXPECT_NE(description.find("img/white8.png)"), std::string::npos) << description;
}

TEST_F(ModelViewsTest, ModelImageBlockCarriesRotationTimeAndAge) {
  run("image = ModelImageView.new(screen); image.size = vec2(10, 20); image.imageOffset = vec2(0.25, 0.5)\n"
      "image.imageSize = vec2(2, 3); image.shaderUniformB = vec4(5, 6, 7, 8)");
  VXModelImageView* v = view<VXModelImageView>("image");
  // The columns of the dmat3 are (0,1,0), (-1,0,0) and (0,0,1), a quarter turn; the translation
  // column is then set apart from it.
  v->finalTransform = glm::dmat4(glm::dmat3(0, 1, 0, -1, 0, 0, 0, 0, 1));  // a quarter turn about z
  v->finalTransform[3] = glm::dvec4(100, 50, -300, 1);
  v->time = 3.0;
  v->age = 1.5;
  float block[VXModelImageView::kBlockSize / 4];
  // Floats 16 to 31 take the rotation as a column-major 4 by 4 matrix, so [17] is column 0's y,
  // [20] is column 1's x and [26] is column 2's z.
  v->writeBlock(block, 0.5f);
  // The rotation, without the translation.
  EXPECT_NEAR(block[16], 0.0f, 1e-6);
  EXPECT_NEAR(block[17], 1.0f, 1e-6);
  EXPECT_NEAR(block[20], -1.0f, 1e-6);
  EXPECT_NEAR(block[26], 1.0f, 1e-6);
  // The other values follow the inputs: 0.5 is writeBlock's argument, 10 and 20 are the view size,
  // 0.25 is the offset's x, 1.5 is the age, and 5 and 8 are the ends of shaderUniformB. The value
  // 3 is both imageSize.y and the time.
  EXPECT_EQ(block[35], 0.5f);
  EXPECT_EQ(block[36], 10.0f);
  EXPECT_EQ(block[37], 20.0f);
  EXPECT_EQ(block[40], 0.25f);
  EXPECT_EQ(block[43], 3.0f);
  EXPECT_EQ(block[48], 3.0f);
  EXPECT_EQ(block[49], 1.5f);
  EXPECT_EQ(block[56], 5.0f);
  EXPECT_EQ(block[59], 8.0f);
  // A degenerate frame gives the identity rotation.
  v->finalTransform = glm::dmat4(0.0);
  v->writeBlock(block, 1.0f);
  EXPECT_EQ(block[16], 1.0f);
  EXPECT_EQ(block[21], 1.0f);
}

// ---- Model-text view ----

TEST_F(ModelViewsTest, ModelTextCarriesMaterialsAndKeepsItsSizeForEmptyText) {
  const int32_t wood = material("wood");
  run("label = ModelTextView.new(screen); label.font = Font('DejaVuSans', 28)\n"
      "label:setText('Hi', " + std::to_string(wood) + ")");
  VXModelTextView* v = view<VXModelTextView>("label");
  // Setting the font loads the bitmap font together with its normal-map texture.
  ASSERT_NE(v->bitmapFont, nullptr);
  ASSERT_NE(v->bitmapFont->normalMapTexture, nullptr);
  TargetPixels pixels = frameAndRead(kClearColour);
  ASSERT_TRUE(v->vertexBufferUploaded);
  ASSERT_FALSE(v->glyphVertices.empty());
  const uint32_t packed = cache().materialTable->materialWithIndex(wood)->packedColor;
  // Every glyph vertex carries the material's packed colour, not its index.
  for (const MaterialGlyphVertex& vertex : v->glyphVertices) ASSERT_EQ(vertex.material, packed);
  EXPECT_TRUE(v->drawable && v->drawable->pipelineName == "modelTextNoDepth");
  bool drawn = false;
  // The whole frame is scanned until one pixel differs from the background.
  for (int y = 0; y < pixels.height && !drawn; ++y) {
    for (int x = 0; x < pixels.width && !drawn; ++x) drawn = !nearColour(pixels.at(x, y), kBackgroundPixel);
  }
  EXPECT_TRUE(drawn);

  // Empty text keeps the view's size, and the frame releases the vertex buffer and draws nothing,
  // which is checked on every second pixel.
  const glm::dvec2 size = v->size;
  run("label:setText('', 0)");
  EXPECT_EQ(v->size, size);
  EXPECT_EQ(v->text, "");
  pixels = frameAndRead(kClearColour);
  EXPECT_FALSE(v->vertexBufferUploaded);
  for (int y = 0; y < pixels.height; y += 2) {
    for (int x = 0; x < pixels.width; x += 2) ASSERT_TRUE(nearColour(pixels.at(x, y), kBackgroundPixel)) << x << "," << y;
  }
}

TEST_F(ModelViewsTest, ModelTextSnapsToWholePixelsOnlyAtGeometryScaleOne) {
  // The base offset of (0.37, 0.61) makes the unsnapped translation fractional.
  run("label = ModelTextView.new(screen); label.font = Font('DejaVuSans', 20); label:setText('Snap', 0)\n"
      "label.baseOffset = vec3(0.37, 0.61, 0)");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  VXModelTextView* v = view<VXModelTextView>("label");
  // m is the view's final transform followed by the text offset, the matrix whose translation
  // blockTranslation works on.
  const glm::dmat4 m = v->finalTransform * glm::translate(glm::dmat4(1.0), glm::dvec3(v->textOffset, 0.0));
  const glm::dvec3 snapped = v->blockTranslation(m);
  // At geometry scale 1, x and y are whole numbers within one pixel of m's translation, and z is
  // the inherited window z offset.
  EXPECT_EQ(snapped.x, std::floor(snapped.x));
  EXPECT_EQ(snapped.y, std::floor(snapped.y));
  EXPECT_NEAR(snapped.x, m[3].x, 1.0 + 1e-6);
  EXPECT_NEAR(snapped.y, m[3].y, 1.0 + 1e-6);
  EXPECT_EQ(snapped.z, v->inheritedWindowZOffset);
  // At geometry scale 1.5, the translation is m's own, with its fraction kept.
  run("label.fontGeometryScale = 1.5");
  const glm::dvec3 plain = v->blockTranslation(m);
  EXPECT_EQ(plain, glm::dvec3(m[3]));
  EXPECT_NE(plain.x, std::floor(plain.x));
}

// Under the VR flag the text keeps the depth test ("modelText"), the font is requested at its own
// size with the view's scale carried in fontScale, the view measures in the loaded font's pixels
// and the block's translation is not snapped. The drawable is built against a two-camera block, as
// the application makes it under VR; nothing is drawn under the flag here.
TEST_F(ModelViewsTest, ModelTextUnderTheVRFlag) {
  // While it lives, this sets the VR flag and swaps in a two-camera UBO. Its destructor restores
  // the desktop camera and clears the flag, even when an ASSERT leaves the scope early.
  struct VRFlag {
    explicit VRFlag(VXCache& c)
        : cache(c), desktopCamera(c.cameraUBO), vrCamera(std::make_unique<CameraUBO>(c.context, true)) {
      cache.vrActive = true;
      cache.cameraUBO = vrCamera.get();
    }
    ~VRFlag() {
      cache.vrActive = false;
      cache.cameraUBO = desktopCamera;
    }
    VXCache& cache;
    CameraUBO* desktopCamera;
    std::unique_ptr<CameraUBO> vrCamera;
  };
  const int32_t wood = material("wood");
  {
    VRFlag vr(cache());
    run("label = ModelTextView.new(screen); label.scale = 2; label.font = Font('DejaVuSans', 20)\n"
        "label:setText('VR', " + std::to_string(wood) + "); label.baseOffset = vec3(0.37, 0.61, 0)");
    // prepare builds the drawable without running a frame, so nothing is drawn under the flag.
    prepare(screenRoot);
    VXModelTextView* v = view<VXModelTextView>("label");
    ASSERT_TRUE(v->drawable);
    EXPECT_EQ(v->drawable->pipelineName, "modelText");
    EXPECT_DOUBLE_EQ(v->fontScale, 2.0);
    // The font's text size at scale 1 gives the view size directly, while the text offset is the
    // negated box origin times the view's scale of 2.
    const TextBounds box = v->bitmapFont->textSize(v->runs, 0, 0, 1.0f);
    EXPECT_EQ(v->size, glm::dvec2(box.width, box.height));
    EXPECT_EQ(v->textOffset, glm::dvec2(-box.x * 2.0, -box.y * 2.0));
    const glm::dmat4 m = v->finalTransform * glm::translate(glm::dmat4(1.0), glm::dvec3(v->textOffset, 0.0));
    EXPECT_EQ(v->blockTranslation(m), glm::dvec3(m[3])) << "no snapping under the VR flag";
    // The drawable built under the flag is released inside the scope, so the next desktop frame
    // builds it again.
    v->releaseDrawable();
  }
  // A desktop view of scale 1 asking for 20 pixels gets the same font; it draws through
  // "modelTextNoDepth".
  run("holder = ModelTextView.new(screen); holder.font = Font('DejaVuSans', 20); holder:setText('VR', " +
      std::to_string(wood) + ")");
  ASSERT_TRUE(harness->runFrame(kClearColour));
  // Both views hold the same BitmapFont pointer.
  EXPECT_EQ(view<VXModelTextView>("label")->bitmapFont, view<VXModelTextView>("holder")->bitmapFont)
      << "the VR request is the font's own size";
  // Rebuilt outside the flag, the label uses the no-depth pipeline.
  EXPECT_EQ(view<VXModelTextView>("label")->drawable->pipelineName, "modelTextNoDepth");
}

TEST_F(ModelViewsTest, ModelTextFontIsSetOnce) {
  run("label = ModelTextView.new(screen); label.font = Font('DejaVuSans', 20)");
  VXModelTextView* v = view<VXModelTextView>("label");
  BitmapFont* font = v->bitmapFont;
  const std::string changed = "changing the FontNameAndSize after creation is not supported";
  const int before = render_test::mainLogCount(changed);
  // A second font assignment is refused: it logs once, keeps the loaded font, and Lua still reads
  // the first size.
  run("label.font = Font('DejaVuSans', 28)");
  EXPECT_EQ(v->bitmapFont, font);
  EXPECT_EQ(render_test::mainLogCount(changed), before + 1);
  EXPECT_EQ(eval("label.font.size"), "20");
}

}  // namespace
}  // namespace ui_test
