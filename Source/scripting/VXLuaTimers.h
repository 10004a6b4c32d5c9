#pragma once
// Script timers of one Lua environment, driven by the owning thread's own steps.
//
// Scripts reach the service through "common/timer" (which receives it by "setBridge"):
//   addCallbackTimer(seconds, func) -> id   func(id) once, on the first update after which the
//                                           remaining time is 0 or less
//   addUpdateTimer(func) -> id              func(dt, id) on every update until removed
//   removeTimer(id)                         an id that names no timer is ignored
// Identifiers run 1, 2, 3... in creation order, shared by both kinds, never reused.
//
// The owning thread calls update(dt) once per step of its loop. A Lua error in a timer's function
// is logged, leaves update at once and is thrown on as LuaException; the failing callback timer
// stays registered and fires again at the next update.

#include <cstdint>
#include <map>
#include <memory>

#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"

class VXLuaTimers : public LuaEnvironmentService {
 public:
  // Registers the class "VXLuaTimers" in the environment's state, then hands this object to
  // "setBridge" of "common/timer".
  explicit VXLuaTimers(VXLuaEnvironment* environment);
  ~VXLuaTimers() override;
  VXLuaTimers(const VXLuaTimers&) = delete;
  VXLuaTimers& operator=(const VXLuaTimers&) = delete;

  // Creates the environment's timer service and gives it to the environment.
  static void install(VXLuaEnvironment& environment);

  int addCallbackTimer(double seconds, LuaRef function);
  int addUpdateTimer(LuaRef function);
  void removeTimer(int timerID);

  // Advances every callback timer by dt and fires those that are due, in creation order, then
  // calls every update timer with (dt, id). Owning thread only.
  void update(float dt);

  size_t callbackTimerCount() const { return callbackTimers_.size(); }
  size_t updateTimerCount() const { return updateTimers_.size(); }

 private:
  struct CallbackTimer {
    std::unique_ptr<VXLuaRef> function;
    float remaining = 0.0f;
  };

  VXLuaEnvironment* environment_;
  int32_t lastID_ = 0;
  // Shared so that a timer removed by its own function outlives the call that is running it.
  std::map<uint32_t, std::shared_ptr<CallbackTimer>> callbackTimers_;
  std::map<uint32_t, std::shared_ptr<VXLuaRef>> updateTimers_;
};
