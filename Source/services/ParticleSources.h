#pragma once
// What the main-thread particle manager reads of the world scene, which owns and drives it. The
// world implements ParticleWorld and its lighting manager ParticleLighting; tests implement both,
// ParticleLighting over real targets of render/LightingTargets.h.
//
// Threads: main thread only; the manager asks for these values while it exchanges with the
// particle thread, builds its drawables and fills its uniform buffers.

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/GpuResources.h"
#include "render/LightingTargets.h"
#include "render/RenderTarget.h"

class ParticleWorld {
 public:
  virtual ~ParticleWorld() = default;

  // The world's numeric seed (the particle thread's random, noise and wind seeds derive from it).
  virtual int32_t seed() const = 0;
  // World time in seconds and the wind strength the particle thread receives each step.
  virtual double worldTime() const = 0;
  virtual double windStrength() const = 0;
  // 0..1; the uniforms carry it raised to the power 0.4.
  virtual double cloudCover() const = 0;
  virtual glm::dvec3 sunDirection() const = 0;
  // The "ssaoEnabled" and "highQualityWater" settings.
  virtual bool ssaoEnabled() const = 0;
  virtual bool highQualityWater() const = 0;
  // 0 for the normal view; particles are drawn only then.
  virtual int32_t mapMode() const = 0;
  // Animation time in seconds, wrapping to 0 above 1000.
  virtual double animationTime() const = 0;
  // The 90-degree projection of the environment cube's faces.
  virtual glm::mat4 cubeProjection() const = 0;
  // The shadow eye position (world units), the light's direction and up vector.
  virtual glm::dvec3 shadowEyePosition() const = 0;
  virtual glm::dvec3 lightDirection() const = 0;
  virtual glm::dvec3 lightUp() const = 0;
  // The four cascade projections and the wide one.
  virtual glm::mat4 cascadeProjection(int32_t cascade) const = 0;
  virtual glm::mat4 wideShadowProjection() const = 0;
  // The water reflection's mirror matrix and the transform that reflects the camera position.
  virtual glm::dmat4 mirrorMatrix() const = 0;
  virtual glm::dmat4 reflectionTransform() const = 0;
  // The render size in pixels (the screen record).
  virtual glm::vec2 renderSize() const = 0;
};

// The lighting resources the particle drawables bind. Everything returned lives as long as the
// lighting manager and keeps its Vulkan handles: the particle manager binds them once when it
// builds its drawables, except the reflection pass (see there). Main thread only.
class ParticleLighting {
 public:
  // The size of one light block: 64 positions and 64 colours (vec4 of f32 each) and an i32 count.
  static constexpr uint64_t kLightListBytes = 2052;

  virtual ~ParticleLighting() = default;

  // One uniform buffer of kLightListBytes per swapchain image, entry i read while drawing image i.
  virtual const std::vector<VMABuffer>& lightListBuffers() const = 0;
  // The world position the light list's positions are relative to (times 100000).
  virtual glm::dvec3 lightOrigin() const = 0;
  // The prefiltered environment cube (perImageViews and sampler are bound).
  virtual const CubeMapRenderTarget& prefilteredEnvironmentMap() const = 0;
  // The SHADOW_CASCADE_LAYERS shadow layers: perImageLayerViews with compareSampler, and the last
  // layer once more with the plain sampler.
  virtual const ShadowMapArrayTarget& shadowMapArray() const = 0;
  // The one-texel exposure target (perImageViews of its sampled image, and sampler).
  virtual const PingPongRenderTarget& exposureTarget() const = 0;
  // The pass that captures the environment cube; the particles' cube drawables draw into it.
  virtual const RenderPassInfo& cubeCaptureRenderPass() const = 0;
  // The water reflection pass, or null while no reflection target exists (high-quality water off).
  // The particle manager builds its reflection drawables for it only while the world's
  // "highQualityWater" is on, so a world that turns that on has a reflection pass by the next frame.
  virtual const RenderPassInfo* reflectionRenderPass() const = 0;
  // The VR flag: drawables of the reflection pass get a second set family for the second eye.
  virtual bool doubleBuffered() const = 0;
};
