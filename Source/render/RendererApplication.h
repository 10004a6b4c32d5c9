#pragma once
// What the Vulkan context asks of the application that owns it. The application implements it;
// the renderer never includes application code.

class RendererApplication {
 public:
  virtual ~RendererApplication() = default;
  // Called on the main thread at the end of every successful swapchain rebuild.
  virtual void swapchainRecreated() = 0;
};
