#pragma once
// The window size and the render resolution, with their halves and the projection: a plain record
// the application creates at start-up and owns; the event manager, the views and the world keep a
// pointer to it. The scene is rendered at the render resolution and scaled to the window by the
// final output pass, so the two sizes are independent. Every change of a size also sets its half
// to size x 0.5. Main thread only.

#include <glm/mat4x4.hpp>

struct ScreenInfo {
  float windowWidth = 0.0f;
  float windowHeight = 0.0f;
  float halfWindowWidth = 0.0f;
  float halfWindowHeight = 0.0f;
  float renderWidth = 0.0f;
  float renderHeight = 0.0f;
  float halfRenderWidth = 0.0f;
  float halfRenderHeight = 0.0f;
  glm::dmat4 projectionMatrix{0.0};

  void setWindowSize(float width, float height) {
    windowWidth = width;
    windowHeight = height;
    halfWindowWidth = width * 0.5f;
    halfWindowHeight = height * 0.5f;
  }
  void setRenderSize(float width, float height) {
    renderWidth = width;
    renderHeight = height;
    halfRenderWidth = width * 0.5f;
    halfRenderHeight = height * 0.5f;
  }
};
