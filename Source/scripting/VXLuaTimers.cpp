/*
 * Keeps script timers in two maps keyed by id and runs them from update. Construction registers
 * the three script methods and hands this object to the timer module's setBridge. update first
 * advances and fires callback timers, then calls update timers. Both loops walk a snapshot of ids,
 * so a function may add or remove timers while it runs.
 */
#include "scripting/VXLuaTimers.h"

#include <vector>

#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

VXLuaTimers::VXLuaTimers(VXLuaEnvironment* environment) : environment_(environment) {
  vxbind::getGlobalNamespace(environment_->state())
      .beginClass<VXLuaTimers>("VXLuaTimers")
      .addFunction("addCallbackTimer", &VXLuaTimers::addCallbackTimer)
      .addFunction("addUpdateTimer", &VXLuaTimers::addUpdateTimer)
      .addFunction("removeTimer", &VXLuaTimers::removeTimer)
      .endClass();
  environment_->getModule("common/timer")->callFunction("setBridge", this);
}

VXLuaTimers::~VXLuaTimers() = default;

void VXLuaTimers::install(VXLuaEnvironment& environment) {
  environment.setTimerService(std::make_unique<VXLuaTimers>(&environment));
}

int VXLuaTimers::addCallbackTimer(double seconds, LuaRef function) {
  auto timer = std::make_shared<CallbackTimer>();
  timer->function = std::make_unique<VXLuaRef>(std::move(function));
  // The delay is narrowed from double to float.
  timer->remaining = static_cast<float>(seconds);
  // Pre-increment makes the first id 1, and one counter serves both maps.
  int id = ++lastID_;
  callbackTimers_[static_cast<uint32_t>(id)] = std::move(timer);
  return id;
}

int VXLuaTimers::addUpdateTimer(LuaRef function) {
  int id = ++lastID_;
  updateTimers_[static_cast<uint32_t>(id)] = std::make_shared<VXLuaRef>(std::move(function));
  return id;
}

void VXLuaTimers::removeTimer(int timerID) {
  uint32_t key = static_cast<uint32_t>(timerID);
  // Ids are never shared between the maps, so a hit in the first means the second cannot hold that
  // id.
  if (callbackTimers_.erase(key) > 0) return;
  updateTimers_.erase(key);
}

void VXLuaTimers::update(float dt) {
  std::vector<uint32_t> due;
  due.reserve(callbackTimers_.size());
  // Timers added by a callback during this pass are not advanced until the next update.
  for (const auto& entry : callbackTimers_) due.push_back(entry.first);
  for (uint32_t id : due) {
    auto found = callbackTimers_.find(id);
    if (found == callbackTimers_.end()) continue;  // removed by an earlier callback
    // The copied shared_ptr keeps the timer alive if its own function removes it.
    std::shared_ptr<CallbackTimer> timer = found->second;
    timer->remaining = timer->remaining - dt;
    // Example: remaining 0.05 with dt 0.1 becomes -0.05, so the timer fires now.
    if (timer->remaining <= 0.0f) {
      VXLuaRefCall(*timer->function, static_cast<int>(id));
      removeTimer(static_cast<int>(id));
    }
  }

  std::vector<uint32_t> updates;
  updates.reserve(updateTimers_.size());
  for (const auto& entry : updateTimers_) updates.push_back(entry.first);
  for (uint32_t id : updates) {
    auto found = updateTimers_.find(id);
    if (found == updateTimers_.end()) continue;
    std::shared_ptr<VXLuaRef> function = found->second;
    VXLuaRefCall(*function, dt, static_cast<int>(id));
  }
}
