#pragma once
// The application's VR state: whether VR is on, the tracked poses of the head and the two hand
// controllers, the render targets of the two eyes, and links to a few main-thread components. The
// application creates the one VRState at start-up and keeps it for the rest of the process.
//
// VR is never switched on in this engine: `active` stays false, the eye targets stay null, the
// poses stay the identity, and each extension query answers with nothing, so the VR branches of
// the Vulkan set-up, the frame and the input are never taken. The links are set by the
// application's Lua registration (environment, material table, event manager) and by a world that
// has finished loading (its UI object manager, cleared again when the world goes).
//
// Main thread only.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

class EventManager;
class FrameCommandBuffers;
class MaterialTable;
class VXLuaEnvironment;
class WorldUIObjectManager;
struct VREyeTarget;

class VRState {
 public:
  bool active = false;
  // The render targets of the left and the right eye.
  std::array<VREyeTarget*, 2> eyeTargets{nullptr, nullptr};
  // Column-major; the fourth column is the position in metres of the tracking space and the
  // negated third column the direction the head looks or the controller points.
  glm::mat4 headPose{1.0f};
  glm::mat4 teleportHandPose{1.0f};
  glm::mat4 pointerHandPose{1.0f};
  VXLuaEnvironment* luaEnvironment = nullptr;
  MaterialTable* materialTable = nullptr;
  WorldUIObjectManager* uiObjectManager = nullptr;
  EventManager* eventManager = nullptr;
  // What a VR back end would track; nothing fills them here. A world empties the last one when
  // it is destroyed.
  std::map<std::string, uint64_t> actionHandles;
  std::map<uint64_t, glm::mat4> trackedDevicePoses;
  std::map<std::string, bool> digitalActionStates;
  std::map<uint64_t, glm::dvec3> worldPointerTargets;

  // Instance extensions the VR runtime needs.
  std::vector<std::string> requiredInstanceExtensions() const { return {}; }
  // Device extensions the VR runtime needs on `device`.
  std::vector<std::string> requiredDeviceExtensions(VkPhysicalDevice) const { return {}; }
  // The GPU the VR runtime drives its headset with (null: none).
  VkPhysicalDevice vrPhysicalDevice(VkInstance) const { return VK_NULL_HANDLE; }
};

// One eye's render target while VR is active: its render pass, one framebuffer per swapchain
// image, the image the window mirrors (one view per swapchain image and its sampler), its size in
// pixels and whether the pass has a depth attachment. The VR back end makes it; the application
// frame draws each eye through beginRenderPass.
struct VREyeTarget {
  VkRenderPass renderPass = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> framebuffers;  // one per swapchain image
  std::vector<VkImageView> perImageViews;
  VkSampler sampler = VK_NULL_HANDLE;
  int32_t width = 0;
  int32_t height = 0;
  bool hasDepth = false;

  // Begins the eye's pass on the frame's command buffer with the current image's framebuffer over
  // (0, 0, width, height): the colour cleared to `clearColour`, then depth 0.0 and stencil 0 when
  // the target has depth; sets the full viewport (depth 0 to 1) and scissor. The caller ends the
  // pass with the frame's endRenderPass.
  void beginRenderPass(FrameCommandBuffers& frame, const std::array<float, 4>& clearColour) const;
};
