#pragma once
// What the world asks of the application that plays it: the few settings and input facts the
// world reads while it runs. The application (Controller) implements it and hands it to the world
// factory (World.h, makeWorldFactory); tests implement it with a small recorder.
//
// Threads: main thread only; the world calls it from its own main-thread operations.

#include <string>

#include <glm/vec2.hpp>

class WorldHost {
 public:
  virtual ~WorldHost() = default;

  // The application's vertical field of view, radians.
  virtual double hostFieldOfViewY() const = 0;
  // The application's locale text ("en_us", ...), handed to the logic thread.
  virtual std::string hostLocale() const = 0;
  // True while the mouse pointer is hidden (the camera looks where the pointer would be).
  virtual bool hostPointerHidden() const = 0;
  // The pointer position in render pixels from the centre of the render target, x right, y up.
  virtual glm::dvec2 hostPointerPosition() const = 0;
};
