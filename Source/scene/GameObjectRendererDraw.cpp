// The game-object renderer's uniform blocks and draws.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "render/AffineTransform.h"
#include "render/CameraUBO.h"
#include "render/CubeFaceDraws.h"
#include "render/FrameCommandBuffers.h"
#include "render/ObjectVertices.h"
#include "render/ScreenInfo.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanChoices.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "terrain/Noise3DFast.h"

namespace {

// A uniform block assembled in place: floats and ints at byte offsets.
template <size_t N>
struct Block {
  // Zeroed at construction and 16-byte aligned, so any byte not written reads as zero and writes
  // at multiples of 16 stay aligned. Offsets are in bytes and unchecked: each caller keeps offset
  // plus size within N.
  alignas(16) unsigned char bytes[N] = {};
  // Narrows the double matrix to float and copies its 16 floats (64 bytes) in glm's column-major
  // order.
  void mat(size_t offset, const glm::dmat4& m) {
    const glm::mat4 f(m);
    std::memcpy(bytes + offset, glm::value_ptr(f), 64);
  }
  // Packs xyz and one extra scalar as four floats (16 bytes). The w slot carries a second value,
  // such as the wind animation time beside the sun direction.
  void vec(size_t offset, const glm::dvec3& v, double w) {
    const float f[4] = {float(v.x), float(v.y), float(v.z), float(w)};
    std::memcpy(bytes + offset, f, 16);
  }
  // Copies count floats at 4 bytes each, e.g. count 4 fills 16 bytes.
  void floats(size_t offset, const float* f, size_t count) { std::memcpy(bytes + offset, f, count * 4); }
  void copy(size_t to, const unsigned char* from, size_t size) { std::memcpy(bytes + to, from, size); }
};

using ObjectBlock = Block<GameObjectRenderer::kObjectBlockSize>;
using FragmentBlock = Block<GameObjectRenderer::kFragmentBlockSize>;
using CubeBlock = Block<GameObjectRenderer::kCubeBlockSize>;
using ShadowBlock = Block<GameObjectRenderer::kShadowBlockSize>;
using SSAOBlock = Block<GameObjectRenderer::kSSAOBlockSize>;

// The mapped buffers of one uniform block of a drawable for the current image; empty when the
// drawable or the block does not exist.
struct BlockTarget {
  // Indexed first by instance (a descriptor slot), then by swapchain image. It stays null when the
  // drawable lacks the named block, and every later lookup then yields null.
  std::vector<std::vector<VMABuffer>>* buffers = nullptr;
  uint32_t image = 0;
  // The map lookup by name happens once here, so each later per-record access is only two vector
  // indexings.
  BlockTarget(VXDrawable* drawable, const char* name, uint32_t image_) : image(image_) {
    if (!drawable) return;
    auto found = drawable->dynamicUBOs.find(name);
    if (found != drawable->dynamicUBOs.end()) buffers = &found->second;
  }
  // Asks for the cache line that holds the instance's mapped address, ahead of its write.
  void prefetch(int32_t instance) const {
    // Slot -1 (no slot in this pass) and out-of-range instances are ignored, matching address.
    if (!buffers || instance < 0 || size_t(instance) >= buffers->size()) return;
    const std::vector<VMABuffer>& perImage = (*buffers)[size_t(instance)];
    // Prefetches the pointer field itself, not the mapped memory, because the copy must load the
    // pointer before it can store through it.
    if (image < perImage.size()) __builtin_prefetch(&perImage[image].allocInfo.pMappedData);
  }
  // The instance's mapped block, or null when it has none.
  void* address(int32_t instance) const {
    // Null for a missing block, a negative slot, a slot past the end or an image past the
    // per-image list. Callers hand this straight to copyBlock, which then writes nothing.
    if (!buffers || instance < 0 || size_t(instance) >= buffers->size()) return nullptr;
    const std::vector<VMABuffer>& perImage = (*buffers)[size_t(instance)];
    return image < perImage.size() ? perImage[image].allocInfo.pMappedData : nullptr;
  }
  void write(int32_t instance, const void* data, size_t size) const {
    if (void* to = address(instance)) std::memcpy(to, data, size);
  }
};

// Copies a block of `Size` bytes into mapped memory; nothing when `to` is null.
template <size_t Size>
void copyBlock(void* to, const void* from) {
  // Size is fixed at compile time, so each call copies exactly one whole block.
  if (to) std::memcpy(to, from, Size);
}

// A rotation with no translation: the fourth column is (0, 0, 0, 1).
glm::dmat4 rotationMatrix(const glm::dquat& q) { return glm::mat4_cast(q); }

// T(position) · R(q): the rotation with the position as its fourth column.
glm::dmat4 placement(const glm::dvec3& position, const glm::dmat4& rotation) {
  // The rotation's fourth column is (0, 0, 0, 1), so overwriting it with (position, 1) gives T·R
  // without a matrix product. For example, position (2, 0, 0) sets m[3] to (2, 0, 0, 1).
  glm::dmat4 m = rotation;
  m[3] = glm::dvec4(position, 1.0);
  return m;
}

// The frame-wide values every block is made of.
struct FrameValues {
  // In render space: positions have origin subtracted and are multiplied by kRenderScale, like
  // every other position below.
  glm::dvec3 eye;  // camera render position
  glm::dmat4 views[4];  // V per pass type (1 unused)
  glm::dmat4 shadow[4];  // B x P_i x L
  glm::dmat4 lightView;  // L
  glm::dmat4 topDown;    // D
  glm::dmat4 tangentFrame;  // T
  glm::dmat4 shadowTopDown;  // D'
  // The shadow centre's direction, used as the up vector of the light view.
  glm::dvec3 localUp;
  // Wind direction in the tangent frame's x–z plane, always unit length; (1, 0) when the wind has
  // no horizontal part.
  glm::dvec2 wind2D;
  glm::dvec3 sun;
  // Travels in the w slot of the sun vector in the object, fragment and shadow blocks.
  double windAnimationTime;
  glm::dvec3 originScaled;
  // (|origin| − 1) · −kRenderScale; it is zero when origin has length 1.
  double originHeight;
};

}  // namespace

// Builds the frame-wide values once, then fills every uniform block the object pipelines read for
// the current swapchain image. These are the instanced blocks, per-record and sub-model blocks for
// the colour, depth and reflection passes, shadow blocks, the environment cube, transparent
// objects, ambient occlusion and instanced decals. Blocks of a missing drawable, block or slot are
// skipped without error.
void GameObjectRenderer::updateUniformBuffers(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                                              const glm::dvec3& up) {
  const World& w = *world;
  // 1. Wind direction.
  const double a = windNoise->noise(glm::dvec3(1.2, 1.2, w.worldTime * 0.0001 + 1.2));
  const double c = windNoise->noise(glm::dvec3(1.3, 0.8, w.worldTime * 0.00011 + 1.1));
  const glm::dvec3 wind(a, 0.0, c);
  // A zero sample keeps the previous windDirection, because normalising a zero vector would give
  // NaNs.
  if (glm::dot(wind, wind) > 0.0) windDirection = glm::normalize(wind);

  FrameValues f;
  f.eye = (cameraPosition - origin) * kRenderScale;
  f.views[0] = glm::lookAt(f.eye, f.eye + viewDirection, up);
  // Passes 1 and 3 reuse the camera view, so the depth pass and the colour pass see the same
  // matrix.
  f.views[1] = f.views[0];
  f.views[3] = f.views[0];
  const glm::dvec3 r = glm::dvec3(w.reflectionPlaneMatrix * glm::dvec4(cameraPosition, 1.0));
  // A rotation-only look from zero, then the reflection, then a shift by (origin −
  // r)·kRenderScale. A render-space point (p − origin)·kRenderScale becomes (p − r)·kRenderScale,
  // which is relative to the reflected camera position r.
  f.views[2] = glm::lookAt(glm::dvec3(0.0), viewDirection, up) * w.reflectionMatrix *
               glm::translate(glm::dmat4(1.0), (origin - r) * kRenderScale);
  const glm::dvec3 s = (w.shadowCentre - origin) * kRenderScale;
  f.localUp = w.shadowCentreDirection;
  // Looks from the scaled shadow centre s against the light direction, with localUp as up.
  f.lightView = glm::lookAt(s, s - w.shadowLightDirection, f.localUp);
  // One matrix per cascade: bias × cascade matrix i × light view.
  for (int i = 0; i < 4; ++i) f.shadow[i] = shadowBiasMatrix * w.shadowMatrices[i] * f.lightView;
  // A straight-down view from s; perpendicularUnitVector supplies an up vector that is not
  // parallel to the view direction.
  f.shadowTopDown = glm::lookAt(s, s - f.localUp, perpendicularUnitVector(f.localUp));
  // A zero origin falls back to (0, 1, 0), since normalize of a zero vector is undefined.
  const glm::dvec3 n = glm::length(origin) > 0.0 ? glm::normalize(origin) : glm::dvec3(0.0, 1.0, 0.0);
  const glm::dvec3 across = glm::cross(n, glm::dvec3(1.0, 0.0, 0.0));
  // n x (1, 0, 0) vanishes at n = +-(1, 0, 0): the top-down view takes (0, 1, 0) as up there.
  const glm::dvec3 topDownUp = glm::length(across) > 1e-15 ? glm::normalize(across) : glm::dvec3(0.0, 1.0, 0.0);
  f.topDown = glm::lookAt(glm::dvec3(0.0), -n, topDownUp);
  const glm::dvec3 t = perpendicularUnitVector(n);
  const glm::dvec3 b = glm::normalize(glm::cross(n, t));
  // Looks from zero toward b with n as up, so the frame's axes are built from n, b and their cross
  // product.
  f.tangentFrame = glm::lookAt(glm::dvec3(0.0), b, n);
  // A row vector times the inverse of a rotation equals the rotation times the column vector, so
  // this expresses windDirection in the tangent frame's axes.
  const glm::dvec3 windVec = windDirection * glm::inverse(glm::dmat3(f.tangentFrame));
  const glm::dvec2 flat(windVec.x, windVec.z);
  // Keeps only the x–z components and renormalises. Wind along the local vertical would give a
  // zero vector, so (1, 0) is used instead.
  f.wind2D = glm::length(flat) > 0.0 ? glm::normalize(flat) : glm::dvec2(1.0, 0.0);
  f.sun = w.sunDirection;
  f.windAnimationTime = w.windAnimationTime;
  f.originScaled = origin * kRenderScale;
  f.originHeight = (glm::length(origin) - 1.0) * -kRenderScale;

  // Every BlockTarget below writes only this image's buffers.
  const uint32_t image = context->frameCommandBuffers->currentImageIndex;
  // Reflection blocks are built and written only when the reflection pipeline exists.
  const bool reflections = drawable(ObjectPipeline::objectInstancedReflect) != nullptr;

  // The parts of the object block shared by every object of a pass.
  auto objectBase = [&](ObjectBlock& block, int passType) {
    for (int i = 0; i < 4; ++i) block.mat(192 + 64 * size_t(i), f.shadow[i]);
    block.mat(448, f.topDown);
    block.vec(512, f.eye, 1.0);
    block.vec(528, f.sun, f.windAnimationTime);
    block.vec(544, f.originScaled, f.originHeight);
    (void)passType;
  };
  // Instanced blocks carry the pass view at 0, an identity at 64, the tangent frame at 128 and the
  // 2-D wind at 592. Per-instance data arrives in the second vertex buffer that drawInstances
  // binds.
  auto instancedObjectBlock = [&](int passType) {
    ObjectBlock block;
    objectBase(block, passType);
    block.mat(0, f.views[passType]);
    block.mat(64, glm::dmat4(1.0));
    block.mat(128, f.tangentFrame);
    block.vec(592, glm::dvec3(f.wind2D.x, f.wind2D.y, 0.0), 0.0);
    return block;
  };
  // At 0 sun plus wind time, at 16 the view direction, at 32 the light origin in render space, at
  // 48 render width, height and cloudCover^0.4 (0.5 gives about 0.758), and at 64 two ints: the
  // pass type and an SSAO flag.
  auto fragmentBlock = [&](int passType) {
    FragmentBlock block;
    block.vec(0, f.sun, f.windAnimationTime);
    block.vec(16, viewDirection, 1.0);
    block.vec(32, (lightingManager->lightOrigin() - origin) * kRenderScale, 1.0);
    // A missing screenInfo leaves the render size at zero.
    const float screen[4] = {w.screenInfo ? w.screenInfo->renderWidth : 0.0f,
                             w.screenInfo ? w.screenInfo->renderHeight : 0.0f, float(std::pow(w.cloudCover, 0.4)), 0.0f};
    block.floats(48, screen, 4);
    // The flag is 1 only when SSAO is enabled and mapMode is 0, the same test that guards block 7.
    const int32_t words[2] = {passType, (w.ssaoEnabled && w.mapMode == 0) ? 1 : 0};
    std::memcpy(block.bytes + 64, words, 8);
    return block;
  };
  // Looks the block up on every call, so it suits the single-instance (instance 0) blocks. Any
  // missing piece means nothing is written.
  auto writeBlock = [&](ObjectPipeline pipeline, const char* name, int32_t instance, const void* data, size_t size) {
    BlockTarget(drawable(pipeline), name, image).write(instance, data, size);
  };

  // 2. Instanced blocks.
  const ObjectBlock instanced0 = instancedObjectBlock(0);
  const FragmentBlock fragment0 = fragmentBlock(0);
  writeBlock(ObjectPipeline::objectInstanced, "v0", 0, instanced0.bytes, sizeof(instanced0.bytes));
  writeBlock(ObjectPipeline::objectInstanced, "f0", 0, fragment0.bytes, sizeof(fragment0.bytes));
  if (reflections) {
    const ObjectBlock instanced2 = instancedObjectBlock(2);
    const FragmentBlock fragment2 = fragmentBlock(2);
    writeBlock(ObjectPipeline::objectInstancedReflect, "v0", 0, instanced2.bytes, sizeof(instanced2.bytes));
    writeBlock(ObjectPipeline::objectInstancedReflect, "f0", 0, fragment2.bytes, sizeof(fragment2.bytes));
  }
  // The depth pass writes no fragment block.
  const ObjectBlock instanced3 = instancedObjectBlock(3);
  writeBlock(ObjectPipeline::objectInstancedDepth, "v0", 0, instanced3.bytes, sizeof(instanced3.bytes));

  // 3. Per-record blocks and 4. shadow blocks, in one walk over the records. The colour pass and
  // the depth pre-pass share the camera view (views[3] is views[0]) and the block's frame-wide
  // part, so one object block (and one per sub-model) serves both; the reflection pass has a view
  // of its own and neither decals nor sub-models.
  struct PassTargets {
    int passType;
    bool decals;     // the pass draws edge decals
    bool fragments;  // the pass has fragment blocks
    FragmentBlock fragment;
    // Resolved once per pass, so each record needs only index lookups. The boned v1 target
    // receives the bone block.
    BlockTarget plainV0, bonedV0, plainF0, bonedF0, bonedV1;
    // For the reflection pass the decal drawables are null, so these targets stay empty and yield
    // null addresses.
    BlockTarget decalV0, decalF0, bonedDecalV0, bonedDecalF0, bonedDecalV1;
  };
  auto passTargets = [&](int passType) {
    // The drawables of this pass type: mesh and decal, plain and boned.
    auto meshPipeline = [&](bool boned) {
      // Pass type 3, and any other value, selects the depth pipelines.
      if (passType == 0) return boned ? ObjectPipeline::objectBoned : ObjectPipeline::object;
      if (passType == 2) return boned ? ObjectPipeline::objectBonedReflect : ObjectPipeline::objectReflect;
      return boned ? ObjectPipeline::objectBonedDepth : ObjectPipeline::objectDepth;
    };
    // Called only when the pass draws decals (not pass 2); any pass other than 0 takes the depth
    // decal pipelines.
    auto decalPipeline = [&](bool boned) {
      if (passType == 0) return boned ? ObjectPipeline::objectDecalsBoned : ObjectPipeline::objectDecals;
      return boned ? ObjectPipeline::objectDecalsBonedDepth : ObjectPipeline::objectDecalsDepth;
    };
    const bool decals = passType != 2;
    VXDrawable* plainMesh = drawable(meshPipeline(false));
    VXDrawable* bonedMesh = drawable(meshPipeline(true));
    VXDrawable* plainDecal = decals ? drawable(decalPipeline(false)) : nullptr;
    VXDrawable* bonedDecal = decals ? drawable(decalPipeline(true)) : nullptr;
    return PassTargets{passType,
                       decals,
                       passType != 3,
                       fragmentBlock(passType),
                       BlockTarget(plainMesh, "v0", image),
                       BlockTarget(bonedMesh, "v0", image),
                       BlockTarget(plainMesh, "f0", image),
                       BlockTarget(bonedMesh, "f0", image),
                       BlockTarget(bonedMesh, "v1", image),
                       BlockTarget(plainDecal, "v0", image),
                       BlockTarget(plainDecal, "f0", image),
                       BlockTarget(bonedDecal, "v0", image),
                       BlockTarget(bonedDecal, "f0", image),
                       BlockTarget(bonedDecal, "v1", image)};
  };
  const PassTargets colourPass = passTargets(0);
  const PassTargets depthPass = passTargets(3);
  std::optional<PassTargets> reflectionPass;
  if (reflections) reflectionPass.emplace(passTargets(2));

  // A record's mapped blocks of one pass, null where it writes none: mesh (with its bones) and
  // decals, each with the pass's fragment block.
  struct RecordBlocks {
    void* v0 = nullptr;
    void* f0 = nullptr;
    void* v1 = nullptr;
    void* decalV0 = nullptr;
    void* decalF0 = nullptr;
    void* decalV1 = nullptr;
  };
  // The slot comes from descriptorSlots[passType]; slot -1 gives null addresses through address().
  // Boned records also get the bone block. Decal blocks are resolved only when the record has
  // decal vertices and the pass draws decals.
  auto recordBlocks = [&](const PassTargets& pass, const ObjectRenderRecord& record) {
    RecordBlocks to;
    const int32_t slot = record.descriptorSlots[size_t(pass.passType)];
    const bool boned = record.animated;
    if (record.meshVertexCount > 0) {
      if (boned) to.v1 = pass.bonedV1.address(slot);
      to.v0 = (boned ? pass.bonedV0 : pass.plainV0).address(slot);
      if (pass.fragments) to.f0 = (boned ? pass.bonedF0 : pass.plainF0).address(slot);
    }
    if (record.edgeDecalVertexCount > 0 && pass.decals) {
      if (boned) to.decalV1 = pass.bonedDecalV1.address(slot);
      to.decalV0 = (boned ? pass.bonedDecalV0 : pass.decalV0).address(slot);
      if (pass.fragments) to.decalF0 = (boned ? pass.bonedDecalF0 : pass.decalF0).address(slot);
    }
    return to;
  };
  // Copies into every non-null address; copyBlock skips the null ones, so one call serves each mix
  // of mesh, decal, plain and boned. The same bone output goes to both the mesh and the decal bone
  // block.
  auto writeRecord = [&](const PassTargets& pass, const RecordBlocks& to, const ObjectRenderRecord& record,
                         const ObjectBlock& block) {
    copyBlock<kBoneBlockSize>(to.v1, &record.boneOutput);
    copyBlock<sizeof(block.bytes)>(to.v0, block.bytes);
    copyBlock<sizeof(pass.fragment.bytes)>(to.f0, pass.fragment.bytes);
    copyBlock<kBoneBlockSize>(to.decalV1, &record.boneOutput);
    copyBlock<sizeof(block.bytes)>(to.decalV0, block.bytes);
    copyBlock<sizeof(pass.fragment.bytes)>(to.decalF0, pass.fragment.bytes);
  };
  // Sub-models always use the plain pipelines (no bone block). Their decal blocks are written only
  // when they have decal vertices.
  auto writeSubModel = [&](const PassTargets& pass, const ObjectRenderRecord::SubModel& subModel,
                           const ObjectBlock& block) {
    const int32_t slot = subModel.descriptorSlots[size_t(pass.passType)];
    if (slot == -1) return;
    copyBlock<sizeof(block.bytes)>(pass.plainV0.address(slot), block.bytes);
    if (pass.fragments) copyBlock<sizeof(pass.fragment.bytes)>(pass.plainF0.address(slot), pass.fragment.bytes);
    if (subModel.edgeDecalVertexCount > 0) {
      copyBlock<sizeof(block.bytes)>(pass.decalV0.address(slot), block.bytes);
      if (pass.fragments) copyBlock<sizeof(pass.fragment.bytes)>(pass.decalF0.address(slot), pass.fragment.bytes);
    }
  };

  // The per-record object block starts from the frame-wide part. Its 128 matrix and 592 vector are
  // zero, unlike the instanced blocks. Only 0, 64, 560 and 576 change per record; the rest carries
  // over between records.
  ObjectBlock block;
  objectBase(block, 0);
  block.mat(128, glm::dmat4(0.0));
  block.vec(592, glm::dvec3(0.0), 0.0);
  ObjectBlock subBlock;
  // Shadow layout: 320–575 four cascade matrices, 576 a fifth shadow matrix, 768–831 sun plus time
  // four times, 832 localUp plus time. 704 and 848 are zero for records. 0–255, 256 and 640 are
  // filled per record.
  ShadowBlock shadowBlock;
  for (int i = 0; i < 4; ++i) shadowBlock.mat(320 + 64 * size_t(i), w.shadowMatrices[i]);
  shadowBlock.mat(576, w.shadowMatrices[4]);
  for (int i = 0; i < 4; ++i) shadowBlock.vec(768 + 16 * size_t(i), f.sun, f.windAnimationTime);
  shadowBlock.vec(832, f.localUp, f.windAnimationTime);
  shadowBlock.mat(704, glm::dmat4(0.0));
  shadowBlock.vec(848, glm::dvec3(0.0), 0.0);
  // Shadow blocks use descriptor slot 4.
  const BlockTarget shadowPlainV0(drawable(ObjectPipeline::objectShadow), "v0", image);
  const BlockTarget shadowBonedV0(drawable(ObjectPipeline::objectShadowBoned), "v0", image);
  const BlockTarget shadowBonedV1(drawable(ObjectPipeline::objectShadowBoned), "v1", image);

  // The walk waits on memory more than it computes: each record, and the mapped address of each of
  // its blocks, lies in an allocation of its own. Both are asked for a few records ahead: the
  // record's fields first, its blocks' addresses (which need its slots) two records later.
  const auto& records = drawnRecords();
  // Touches the record in 64-byte steps from its start through the subModels member. Indices past
  // the end are ignored.
  auto prefetchRecord = [&](size_t i) {
    if (i >= records.size()) return;
    // The fields read every frame: from the start up to the sub-models.
    const ObjectRenderRecord* ahead = records[i].second;
    // One past the subModels member, so the member itself lies inside the prefetched range.
    const char* end = reinterpret_cast<const char*>(&ahead->subModels + 1);
    for (const char* line = reinterpret_cast<const char*>(ahead); line < end; line += 64) __builtin_prefetch(line);
  };
  // Prefetches only the most common targets: v0 of colour (slot 0), depth (slot 3) and shadow
  // (slot 4), plus the plain colour f0.
  auto prefetchTargets = [&](size_t i) {
    if (i >= records.size()) return;
    const ObjectRenderRecord& ahead = *records[i].second;
    const std::array<int32_t, 9>& slots = ahead.descriptorSlots;
    if (ahead.animated) {
      colourPass.bonedV0.prefetch(slots[0]);
      depthPass.bonedV0.prefetch(slots[3]);
      shadowBonedV0.prefetch(slots[4]);
    } else {
      colourPass.plainV0.prefetch(slots[0]);
      colourPass.plainF0.prefetch(slots[0]);
      depthPass.plainV0.prefetch(slots[3]);
      shadowPlainV0.prefetch(slots[4]);
    }
  };
  // Each record's block addresses are read one record ahead, before the copies of the record
  // before it: a load that follows a block copy waits for the copy's stores, so an address read
  // just before its own copy would put one wait for memory after another.
  struct AheadBlocks {
    RecordBlocks colour, depth;
    void* shadowV0 = nullptr;
    void* shadowV1 = nullptr;
  };
  // Resolves a record's colour, depth and shadow addresses. An index past the end gives all nulls.
  // Reflection addresses are not included; they are resolved in the loop.
  auto aheadBlocks = [&](size_t i) {
    AheadBlocks to;
    if (i >= records.size()) return to;
    const ObjectRenderRecord& ahead = *records[i].second;
    to.colour = recordBlocks(colourPass, ahead);
    to.depth = recordBlocks(depthPass, ahead);
    const int32_t slot = ahead.descriptorSlots[4];
    if (ahead.animated) {
      to.shadowV1 = shadowBonedV1.address(slot);
      to.shadowV0 = shadowBonedV0.address(slot);
    } else {
      to.shadowV0 = shadowPlainV0.address(slot);
    }
    return to;
  };
  // While record 10 is written, record 14's fields and record 12's block pointers are being
  // prefetched, and record 11's addresses are read.
  constexpr size_t kRecordsAhead = 4, kTargetsAhead = 2;
  for (size_t i = 0; i < kRecordsAhead; ++i) prefetchRecord(i);
  // Primes the first two records' targets; the min keeps the count within the record list.
  for (size_t i = 0; i < std::min(kTargetsAhead, records.size()); ++i) prefetchTargets(i);
  AheadBlocks nextBlocks = aheadBlocks(0);
  for (size_t i = 0; i < records.size(); ++i) {
    prefetchRecord(i + kRecordsAhead);
    prefetchTargets(i + kTargetsAhead);
    // Taken before nextBlocks is overwritten with the following record's addresses.
    const AheadBlocks to = nextBlocks;
    nextBlocks = aheadBlocks(i + 1);
    const ObjectRenderRecord* record = records[i].second;
    const bool hasMesh = record->meshVertexCount > 0;
    const bool inColour = record->descriptorSlots[0] != -1, inDepth = record->descriptorSlots[3] != -1;
    const bool inReflection = reflectionPass && record->descriptorSlots[2] != -1;
    const int32_t shadowSlot = record->descriptorSlots[4];
    // A shadow needs slot 4 and either the main mesh or a shadow mesh, the same choice drawShadows
    // makes when it picks its mesh.
    const bool inShadow = shadowSlot != -1 && (hasMesh || record->shadowMeshVertexCount > 0);
    const bool drawn = hasMesh || record->edgeDecalVertexCount > 0;
    // Skips records that no pass draws and that cast no shadow.
    if (!(drawn && (inColour || inDepth || inReflection)) && !inShadow) continue;

    // The record's placement, once for every pass and the shadow block.
    const glm::dvec3 position = (record->renderPos - origin) * kRenderScale;
    const glm::dmat4 rotation = rotationMatrix(record->renderRotation);
    const glm::dmat4 model = placement(position, rotation);

    if (drawn && (inColour || inDepth || inReflection)) {
      block.mat(64, rotation);
      block.vec(560, position, 1.0);
      block.floats(576, record->shaderParameters, 4);
      if (inReflection) {
        // The reflection view takes a full product. Its addresses are resolved here, since
        // aheadBlocks leaves them out.
        block.mat(0, f.views[2] * model);
        writeRecord(*reflectionPass, recordBlocks(*reflectionPass, *record), *record, block);
      }
      if (inColour || inDepth) {
        // One block serves colour and depth because views[3] equals views[0].
        block.mat(0, affineProduct(f.views[0], model));
        if (inColour) writeRecord(colourPass, to.colour, *record, block);
        if (inDepth) writeRecord(depthPass, to.depth, *record, block);
        for (const auto& [key, subModel] : record->subModels) {
          const bool subColour = inColour && subModel.descriptorSlots[0] != -1;
          const bool subDepth = inDepth && subModel.descriptorSlots[3] != -1;
          if (!subColour && !subDepth) continue;
          // Starts from the record's block, so its shader parameters and frame-wide values carry
          // over.
          subBlock = block;
          const glm::dvec3 subPosition = (subModel.pos - origin) * kRenderScale;
          // The sub-model is placed by its own position and rotation, not the record's.
          glm::dmat4 m = glm::translate(glm::dmat4(1.0), subPosition) * glm::dmat4(subModel.rotation);
          // Scales the three axis columns and leaves translation alone, so scale 2 doubles each
          // axis. A scale of about zero (|s| ≤ 1e-15) leaves the matrix unscaled.
          if (std::abs(subModel.scale) > 1e-15) {
            for (int column = 0; column < 3; ++column) m[column] *= subModel.scale;
          }
          subBlock.mat(0, f.views[0] * m);
          subBlock.mat(64, glm::dmat4(subModel.rotation));
          subBlock.vec(560, subPosition, 1.0);
          if (subColour) writeSubModel(colourPass, subModel, subBlock);
          if (subDepth) writeSubModel(depthPass, subModel, subBlock);
        }
      }
    }

    if (inShadow) {
      // The four cascades share the light-space matrix: made once, copied.
      shadowBlock.mat(0, affineProduct(f.lightView, model));
      for (int i = 1; i < 4; ++i) shadowBlock.copy(64 * size_t(i), shadowBlock.bytes, 64);
      shadowBlock.mat(256, affineProduct(f.shadowTopDown, model));
      shadowBlock.mat(640, rotation);
      // shadowV1 is null for plain records, so no bone block is written for them.
      copyBlock<kBoneBlockSize>(to.shadowV1, &record->boneOutput);
      copyBlock<sizeof(shadowBlock.bytes)>(to.shadowV0, shadowBlock.bytes);
    }
  }
  {
    // The shared shadow block is reused for the instanced shadow draw. Its per-record fields are
    // replaced with frame-wide ones, and 704 and 848 get the tangent frame and wind that records
    // leave zero.
    ShadowBlock& block = shadowBlock;
    for (int i = 0; i < 4; ++i) block.mat(64 * size_t(i), f.lightView);
    block.mat(256, f.shadowTopDown);
    block.mat(640, glm::dmat4(1.0));
    block.mat(704, f.tangentFrame);
    block.vec(848, glm::dvec3(f.wind2D.x, f.wind2D.y, 0.0), 0.0);
    writeBlock(ObjectPipeline::objectShadowInstanced, "v0", 0, block.bytes, sizeof(block.bytes));
  }

  // 5. Environment cube.
  {
    // Six face views from the eye at 0–383, then the cube projection, an identity, the four
    // cascade matrices and the top-down view. The 48 bytes copied from instanced0 at 512 are the
    // eye, sun plus time, and origin plus height.
    CubeBlock block;
    for (int j = 0; j < 6; ++j) {
      block.mat(64 * size_t(j), glm::lookAt(f.eye, f.eye + glm::dvec3(cubeFaceDirection(j)), glm::dvec3(cubeFaceUpVector(j))));
    }
    block.mat(384, w.cubeProjectionMatrix);
    block.mat(448, glm::dmat4(1.0));
    for (int i = 0; i < 4; ++i) block.mat(512 + 64 * size_t(i), f.shadow[i]);
    block.mat(768, f.topDown);
    block.copy(832, instanced0.bytes + 512, 48);
    // Its pass type word is 1, the cube pass.
    const FragmentBlock fragment1 = fragmentBlock(1);
    writeBlock(ObjectPipeline::objectToCubeInstanced, "v0", 0, block.bytes, sizeof(block.bytes));
    writeBlock(ObjectPipeline::objectToCubeInstanced, "f0", 0, fragment1.bytes, sizeof(fragment1.bytes));
  }

  // 6. Transparent instanced objects.
  writeBlock(ObjectPipeline::objectInstancedTransparent, "v0", 0, instanced0.bytes, sizeof(instanced0.bytes));
  writeBlock(ObjectPipeline::objectInstancedTransparent, "f0", 0, fragment0.bytes, sizeof(fragment0.bytes));

  // 7. Ambient occlusion.
  if (ssaoPipelinesCreated && w.ssaoEnabled && w.mapMode == 0) {
    // Written first as the instanced SSAO block. Offset 0 is then overwritten per record, while
    // the remaining fields stay as set here.
    SSAOBlock block;
    block.mat(0, f.views[0]);
    block.mat(64, w.projectionMatrix);
    block.mat(128, f.tangentFrame);
    block.vec(192, f.sun, f.windAnimationTime);
    block.vec(208, glm::dvec3(f.wind2D.x, f.wind2D.y, 0.0), 0.0);
    writeBlock(ObjectPipeline::objectSSAOInstanced, "v0", 0, block.bytes, sizeof(block.bytes));
    const BlockTarget plainV0(drawable(ObjectPipeline::objectSSAO), "v0", image);
    const BlockTarget bonedV0(drawable(ObjectPipeline::objectBonedSSAO), "v0", image);
    const BlockTarget bonedV1(drawable(ObjectPipeline::objectBonedSSAO), "v1", image);
    for (const auto& [id, record] : drawnRecords()) {
      // SSAO uses descriptor slot 8; records without it or without a mesh are skipped.
      const int32_t slot = record->descriptorSlots[8];
      if (slot == -1 || record->meshVertexCount <= 0) continue;
      const glm::dvec3 position = (record->renderPos - origin) * kRenderScale;
      block.mat(0, affineProduct(f.views[0], placement(position, rotationMatrix(record->renderRotation))));
      if (record->animated) {
        copyBlock<kBoneBlockSize>(bonedV1.address(slot), &record->boneOutput);
        copyBlock<sizeof(block.bytes)>(bonedV0.address(slot), block.bytes);
      } else {
        copyBlock<sizeof(block.bytes)>(plainV0.address(slot), block.bytes);
      }
    }
  }

  // 8. Instanced decals (their fragment blocks carry pass type 0).
  for (ObjectPipeline p : {ObjectPipeline::objectDecalsInstanced, ObjectPipeline::objectDecalsInstancedTransparent}) {
    writeBlock(p, "v0", 0, instanced0.bytes, sizeof(instanced0.bytes));
    writeBlock(p, "f0", 0, fragment0.bytes, sizeof(fragment0.bytes));
  }
  // The depth variant writes only a vertex block.
  writeBlock(ObjectPipeline::objectDecalsInstancedDepth, "v0", 0, instanced0.bytes, sizeof(instanced0.bytes));
}

// ---- Draws ----

namespace {

// Binds pipelines and sets of one draw call sequence, skipping repeated pipeline binds. In a
// layered pass (`frame` set: the environment cube, the shadow layers) each draw is preceded by the
// layer drawn, the last word of the vertex push constants.
struct DrawRecorder {
  VkCommandBuffer commandBuffer;
  // The last pipeline bound by this recorder; it is set only after the drawable was found ready.
  VXDrawable* bound = nullptr;
  // Set for layered passes; each draw is then preceded by a layer push.
  FrameCommandBuffers* layered = nullptr;

  template <class Draw>
  void record(const Draw& draw) {
    // The layer goes in the last 4 bytes of the vertex push constants, e.g. a 16-byte range puts
    // it at offset 12. Pipelines pushing fewer than 4 bytes get no layer push.
    const int32_t pushed = bound->pipeline->options.pushConstantsVertSize;
    if (layered && pushed >= int32_t(sizeof(int32_t))) {
      pushCubeFace(*layered, bound->pipeline->pipelineLayout, uint32_t(pushed) - sizeof(int32_t));
    }
    draw();
  }

  // False (nothing bound) for a drawable that does not exist or is not usable.
  bool use(VXDrawable* drawable) {
    // Repeated use of the bound drawable skips the rebind.
    if (drawable == bound && drawable) return true;  // bound only after it was found ready
    if (!drawable || !drawable->ready()) return false;
    vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->handle());
    bound = drawable;
    return true;
  }
  // Selects set family eye only for double-buffered drawables, otherwise family 0. A null set
  // returns false so the caller draws nothing.
  bool bindSet(VXDrawable* drawable, int32_t instance, int32_t family) {
    VkDescriptorSet set = drawable->getDescriptorSet(instance, drawable->doubleBuffered ? family : 0);
    if (set == VK_NULL_HANDLE) return false;
    vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->pipelineLayout, 0, 1,
                            &set, 0, nullptr);
    return true;
  }
  // Binds the mesh at binding 0 with offset 0 and draws it as one instance.
  void draw(const VMABuffer& buffer, int32_t vertexCount) {
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commandBuffer, 0, 1, &buffer.buffer, &offset);
    record([&] { vkCmdDraw(commandBuffer, uint32_t(vertexCount), 1, 0, 0); });
  }
  // One record or sub-model: pipeline, its set of `slot`, the mesh.
  void drawMesh(VXDrawable* drawable, int32_t slot, int32_t eye, const VMABuffer& buffer, int32_t vertexCount) {
    // The cheap checks run before use(), so no pipeline is bound for a draw that would be skipped.
    // Slot -1 means the object is not in this pass.
    if (slot == -1 || vertexCount <= 0 || buffer.buffer == VK_NULL_HANDLE || !use(drawable)) return;
    if (!bindSet(drawable, slot, eye)) return;
    draw(buffer, vertexCount);
  }
  // Pushes 16 bytes at offset 0: the model's two floats, the wind strength and a zero.
  void pushWind(VXDrawable* drawable, const std::pair<float, float>& model, float windStrength) {
    const float constants[4] = {model.first, model.second, windStrength, 0.0f};
    vkCmdPushConstants(commandBuffer, drawable->pipeline->pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                       sizeof(constants), constants);
  }
  // Binding 0 holds the model's vertices and binding 1 the group's instance buffer; the draw
  // covers instanceCount instances.
  void drawInstances(const VMABuffer& model, int32_t vertexCount, const InstanceGroup& group) {
    const VkBuffer buffers[2] = {model.buffer, group.instanceBuffer.buffer};
    const VkDeviceSize offsets[2] = {0, 0};
    vkCmdBindVertexBuffers(commandBuffer, 0, 2, buffers, offsets);
    record([&] { vkCmdDraw(commandBuffer, uint32_t(vertexCount), uint32_t(group.instanceCount), 0, 0); });
  }
};

// Returns zero for a model absent from the map, which callers treat as nothing to draw.
int32_t countOf(const std::map<int32_t, int32_t>& counts, int32_t model) {
  auto found = counts.find(model);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

// Draws only passes 0, 2 and 3, and skips records without a mesh or without a slot in the pass.
// Sub-models use the plain colour or depth pipeline and are not drawn in the reflection pass.
void GameObjectRenderer::drawObjects(FrameCommandBuffers& frame, int passType, int eye) {
  if (passType != 0 && passType != 2 && passType != 3) return;
  DrawRecorder recorder{frame.current()};
  for (const auto& [id, record] : drawnRecords()) {
    const int32_t slot = record->descriptorSlots[size_t(passType)];
    if (record->meshVertexCount <= 0 || slot == -1) continue;
    ObjectPipeline pipeline;
    if (passType == 0) pipeline = record->animated ? ObjectPipeline::objectBoned : ObjectPipeline::object;
    else if (passType == 2) pipeline = record->animated ? ObjectPipeline::objectBonedReflect : ObjectPipeline::objectReflect;
    else pipeline = record->animated ? ObjectPipeline::objectBonedDepth : ObjectPipeline::objectDepth;
    recorder.drawMesh(drawable(pipeline), slot, eye, record->mesh, record->meshVertexCount);
    if (passType == 2) continue;
    VXDrawable* subDrawable = drawable(passType == 0 ? ObjectPipeline::object : ObjectPipeline::objectDepth);
    for (const auto& [key, subModel] : record->subModels) {
      recorder.drawMesh(subDrawable, subModel.descriptorSlots[size_t(passType)], eye, subModel.mesh, subModel.meshVertexCount);
    }
  }
}

// Handles passes 0 and 3. A record without decal vertices or slot is skipped together with its
// sub-models' decals. Sub-model decals always use the plain decal pipeline.
void GameObjectRenderer::drawObjectDecals(FrameCommandBuffers& frame, int passType, int eye) {
  if (passType != 0 && passType != 3) return;
  DrawRecorder recorder{frame.current()};
  VXDrawable* plain = drawable(passType == 0 ? ObjectPipeline::objectDecals : ObjectPipeline::objectDecalsDepth);
  VXDrawable* boned = drawable(passType == 0 ? ObjectPipeline::objectDecalsBoned : ObjectPipeline::objectDecalsBonedDepth);
  for (const auto& [id, record] : drawnRecords()) {
    const int32_t slot = record->descriptorSlots[size_t(passType)];
    if (record->edgeDecalVertexCount <= 0 || slot == -1) continue;
    recorder.drawMesh(record->animated ? boned : plain, slot, eye, record->edgeDecalMesh, record->edgeDecalVertexCount);
    for (const auto& [key, subModel] : record->subModels) {
      recorder.drawMesh(plain, subModel.descriptorSlots[size_t(passType)], eye, subModel.edgeDecalMesh,
                        subModel.edgeDecalVertexCount);
    }
  }
}

// The cube pass (1) draws category 4, reflection (2) categories 2–4, transparent category 6, and
// otherwise 0–5. Category 6 is skipped when transparentBuildObjectsDisabled is set. A scan first
// checks for any instances, so nothing is bound when there is nothing to draw.
void GameObjectRenderer::drawInstancedObjects(FrameCommandBuffers& frame, int passType, bool transparent, int setIndex,
                                              int eye) {
  std::vector<int> categories;
  if (passType == 1) categories = {4};
  else if (passType == 2) categories = {2, 3, 4};
  else if (transparent) categories = {6};
  else categories = {0, 1, 2, 3, 4, 5};
  ObjectPipeline pipeline;
  if (passType == 3) pipeline = ObjectPipeline::objectInstancedDepth;
  else if (passType == 1) pipeline = ObjectPipeline::objectToCubeInstanced;
  else if (passType == 2) pipeline = ObjectPipeline::objectInstancedReflect;
  else pipeline = transparent ? ObjectPipeline::objectInstancedTransparent : ObjectPipeline::objectInstanced;

  bool any = false;
  for (int k : categories) {
    if (k == 6 && transparentBuildObjectsDisabled) continue;
    for (const auto& [model, group] : instanceCategories[size_t(k)]) any = any || group.instanceCount > 0;
  }
  if (!any) return;
  VXDrawable* d = drawable(pipeline);
  DrawRecorder recorder{frame.current()};
  // The cube pass is layered and pushes no wind constants.
  if (passType == 1) recorder.layered = &frame;
  // One pipeline and one set (setIndex) serve every group drawn here.
  if (!recorder.use(d) || !recorder.bindSet(d, setIndex, eye)) return;
  const float windStrength = float(world->windStrength);
  for (int k : categories) {
    if (k == 6 && transparentBuildObjectsDisabled) continue;
    for (const auto& [model, group] : instanceCategories[size_t(k)]) {
      const int32_t vertexCount = countOf(modelVertexCounts, model);
      if (group.instanceCount <= 0 || vertexCount <= 0) continue;
      if (passType != 1) recorder.pushWind(d, modelPushConstants[model], windStrength);
      recorder.drawInstances(modelVertexBuffers[model], vertexCount, group);
    }
  }
}

// Opaque decals draw the per-record decals first, then instanced categories 1, 3 and 4.
// Transparent decals draw category 6 and only in pass 0. Opaque passes other than 0 use the depth
// instanced pipeline.
void GameObjectRenderer::drawDecals(FrameCommandBuffers& frame, int passType, bool transparent, int eye) {
  if (!transparent) drawObjectDecals(frame, passType, eye);
  else if (passType != 0) return;
  ObjectPipeline pipeline = transparent       ? ObjectPipeline::objectDecalsInstancedTransparent
                            : passType != 0 ? ObjectPipeline::objectDecalsInstancedDepth
                                            : ObjectPipeline::objectDecalsInstanced;
  VXDrawable* d = drawable(pipeline);
  DrawRecorder recorder{frame.current()};
  if (!recorder.use(d) || !recorder.bindSet(d, 0, eye)) return;
  const float windStrength = float(world->windStrength);
  const std::vector<int> categories = transparent ? std::vector<int>{6} : std::vector<int>{1, 3, 4};
  for (int k : categories) {
    if (k == 6 && transparentBuildObjectsDisabled) continue;
    for (const auto& [model, group] : instanceCategories[size_t(k)]) {
      const int32_t vertexCount = countOf(modelDecalVertexCounts, model);
      if (group.instanceCount <= 0 || vertexCount <= 0) continue;
      recorder.pushWind(d, modelPushConstants[model], windStrength);
      recorder.drawInstances(modelDecalBuffers[model], vertexCount, group);
    }
  }
}

// Layered: first instanced categories 1, 3 and 4 with their shadow meshes, then each record with
// slot 4. A record uses its own shadow mesh when it has one, otherwise its main mesh.
void GameObjectRenderer::drawShadows(FrameCommandBuffers& frame) {
  DrawRecorder recorder{frame.current(), nullptr, &frame};
  VXDrawable* instanced = drawable(ObjectPipeline::objectShadowInstanced);
  if (recorder.use(instanced) && recorder.bindSet(instanced, 0, 0)) {
    const float windStrength = float(world->windStrength);
    for (int k : {1, 3, 4}) {
      for (const auto& [model, group] : instanceCategories[size_t(k)]) {
        const int32_t vertexCount = countOf(modelShadowVertexCounts, model);
        if (group.instanceCount <= 0 || vertexCount <= 0) continue;
        recorder.pushWind(instanced, modelPushConstants[model], windStrength);
        recorder.drawInstances(modelShadowBuffers[model], vertexCount, group);
      }
    }
  }
  VXDrawable* plain = drawable(ObjectPipeline::objectShadow);
  VXDrawable* boned = drawable(ObjectPipeline::objectShadowBoned);
  for (const auto& [id, record] : drawnRecords()) {
    const int32_t slot = record->descriptorSlots[4];
    if (slot == -1) continue;
    const bool ownShadow = record->shadowMeshVertexCount > 0;
    recorder.drawMesh(record->animated ? boned : plain, slot, 0, ownShadow ? record->shadowMesh : record->mesh,
                      ownShadow ? record->shadowMeshVertexCount : record->meshVertexCount);
  }
}

// Calls createSSAOPipelines before the SSAO drawables are looked up. Then it draws instanced
// categories 1, 3 and 4 and each record's mesh in slot 8; drawMesh skips slots of -1 and empty
// meshes.
void GameObjectRenderer::drawSSAO(FrameCommandBuffers& frame) {
  createSSAOPipelines();
  DrawRecorder recorder{frame.current()};
  VXDrawable* instanced = drawable(ObjectPipeline::objectSSAOInstanced);
  if (recorder.use(instanced) && recorder.bindSet(instanced, 0, 0)) {
    const float windStrength = float(world->windStrength);
    for (int k : {1, 3, 4}) {
      for (const auto& [model, group] : instanceCategories[size_t(k)]) {
        const int32_t vertexCount = countOf(modelVertexCounts, model);
        if (group.instanceCount <= 0 || vertexCount <= 0) continue;
        recorder.pushWind(instanced, modelPushConstants[model], windStrength);
        recorder.drawInstances(modelVertexBuffers[model], vertexCount, group);
      }
    }
  }
  VXDrawable* plain = drawable(ObjectPipeline::objectSSAO);
  VXDrawable* boned = drawable(ObjectPipeline::objectBonedSSAO);
  for (const auto& [id, record] : drawnRecords()) {
    recorder.drawMesh(record->animated ? boned : plain, record->descriptorSlots[8], 0, record->mesh,
                      record->meshVertexCount);
  }
}

// Logs categories 0–5 by total vertices: (mesh + decal vertex count) × instances, so 300 + 60
// vertices and 10 instances give 3600. The product is formed in 64 bits. Stable sorting keeps ties
// in category and model order, and a model not in the cache is shown by its number.
void GameObjectRenderer::logInstanceCounts() {
  std::vector<std::tuple<int64_t, int32_t, int32_t>> entries;  // total, instances, model
  for (int k = 0; k <= 5; ++k) {
    for (const auto& [model, group] : instanceCategories[size_t(k)]) {
      const int32_t vertexCount = countOf(modelVertexCounts, model);
      if (group.instanceCount <= 0 || vertexCount <= 0) continue;
      const int64_t total = int64_t(vertexCount + countOf(modelDecalVertexCounts, model)) * group.instanceCount;
      entries.emplace_back(total, group.instanceCount, model);
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (const auto& [total, instances, model] : entries) {
    const Model* loaded = cache()->getModel(model);
    VXLog("%d instances of %s, total verts:%d", instances, loaded ? loaded->name : std::to_string(model),
          int32_t(total));
  }
}
