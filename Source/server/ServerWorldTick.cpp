// The running world: the tick, world time, sun, speed, wind, the closest player and the
// world-time timers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "foundation/Log.h"
#include "objects/Physics.h"
#include "scripting/VXLuaModule.h"
#include "server/PathCreator.h"
#include "server/Server.h"
#include "server/ServerClient.h"
#include "server/ServerGOM.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorld.h"
#include "terrain/Noise3DFast.h"

namespace {

// One step of the tick. A failing step costs only itself: the later steps, and above all the save
// cadence, still run. Script errors were logged with their traceback by the call that met them;
// anything else is logged here.
template <class Step>
void runTickStep(const char* name, Step&& step) {
  try {
    step();
  } catch (const LuaException&) {
  } catch (const std::exception& error) {
    VXLog("ERROR:The world tick's %s failed: %s", name, error.what());
  }
}

}  // namespace

void ServerWorld::update(double dt) {
  worldTime += dt * speedMultiplier;
  updateSun();

  // The change flush (messages 10, 9 and 4) runs before the scripts, so what they change in this
  // tick reaches the clients with the next one.
  runTickStep("change flush", [&] { gom->flushChanges(); });

  runTickStep("terrain update", [&] { terrain->update(static_cast<float>(dt), worldTime, speedMultiplier); });
  runTickStep("physics step", [&] { physics->update(); });

  // A paused world runs no scripts and fires no timers; everything else goes on.
  const bool running = speedMultiplier > kPausedSpeed;
  if (running) {
    if (worldModule) {
      runTickStep("world script update", [&] { worldModule->callFunction("update", dt, worldTime, speedMultiplier); });
    }
    runTickStep("world-time timers", [&] { fireDueTimers(); });
  }

  runTickStep("object manager update", [&] { gom->update(dt, worldTime, speedMultiplier); });
  // Path finding pauses with the scripts.
  if (running) runTickStep("path finding", [&] { pathCreator->update(); });

  secondsSinceSave += static_cast<float>(dt);
  if (secondsSinceSave > 1.0f) {
    save();
    secondsSinceSave = 0.0f;
  }
}

void ServerWorld::updateSun() {
  const double rotation = worldTime * sunRotationSpeed;
  const double declination = 0.41 * std::sin(2.0 * glm::pi<double>() * worldTime * yearSpeed);
  sunDirection = glm::normalize(glm::dvec3(-std::sin(rotation) * std::cos(declination), std::sin(declination),
                                           std::cos(rotation) * std::cos(declination)));
}

void ServerWorld::setWorldTime(double time) {
  if (!(time > worldTime)) return;
  VXLog("setWorldTime:%.1f", time);
  worldTime = time;
  updateSun();
  server->sendWorldTimeToAllClients();
}

void ServerWorld::setSpeedMultiplier(double multiplier, int32_t index) {
  // Compared as stored: a negative request that was stored as 0 is the same request again.
  const double stored = std::max(0.0, multiplier);
  if (std::abs(stored - speedMultiplier) < 1e-15 && index == speedMultiplierIndex) return;
  speedMultiplierIndex = index;
  speedMultiplier = stored;
  if (physics) physics->speed = stored;
  server->sendWorldTimeToAllClients();
}

double ServerWorld::getSunDot(const glm::dvec3& v) const { return glm::dot(sunDirection, v); }

double ServerWorld::getTimeOfDayFraction(const glm::dvec3& position) const {
  const double twoPi = 2.0 * glm::pi<double>();
  double angle = worldTime * sunRotationSpeed;
  if (!globalTimeZone) {
    const double longitude = std::atan2(position.z, position.x);
    if (!std::isnan(longitude)) angle -= longitude;
  }
  return std::fmod(angle + 1.5 * glm::pi<double>(), twoPi) / twoPi;
}

glm::dvec3 ServerWorld::getWindDirection(const glm::dvec3& position) const {
  const glm::dvec3 eastUnnormalised = glm::cross(position, glm::dvec3(0.0, 1.0, 0.0));
  const double eastLength = glm::length(eastUnnormalised);
  // On the axis every direction is east: one is chosen instead of dividing by zero.
  const glm::dvec3 east = eastLength > 0.0 ? eastUnnormalised / eastLength : glm::dvec3(1.0, 0.0, 0.0);
  const glm::dvec3 north = glm::normalize(glm::cross(east, position));
  const double e = windNoise->noise(glm::dvec3(1.2, 1.2, 1.2 + 0.0001 * worldTime));
  const double n = windNoise->noise(glm::dvec3(1.3, 0.8, 1.1 + 0.00011 * worldTime));
  return (e * east + n * north) / std::sqrt(e * e + n * n);
}

double ServerWorld::distance2FromClosestPlayer(const glm::dvec3& position) const {
  double closest = kNoPlayerDistance2;
  for (const auto& [id, client] : server->clients) {
    const glm::dvec3 offset = position - client->normalizedPos;
    closest = std::min(closest, glm::dot(offset, offset));
  }
  return closest;
}

// ---- World-time timers ----------------------------------------------------------------------------

uint64_t ServerWorld::timerBucketKey(double time) {
  // 2^64 is exactly representable; anything at or above it, below zero or NaN never fires.
  constexpr double kBeyondKeys = 18446744073709551616.0;
  if (!(time >= 0.0) || time >= kBeyondKeys) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(time);
}

std::string ServerWorld::addCallbackTimerForWorldTime(double time, LuaRef function) {
  const uint64_t id = nextTimerID++;
  const uint64_t key = timerBucketKey(time);
  WorldTimeTimer& timer = timerBuckets[key][id];
  timer.time = time;
  timer.function = std::make_unique<VXLuaRef>(std::move(function));
  timerBucketOfID[id] = key;
  return uniqueIDToString(id);
}

void ServerWorld::removeCallbackTimer(const std::string& idText) {
  // Only the texts this world hands out name timers; any other text names none.
  if (idText.empty() || idText.size() > 16 ||
      !std::all_of(idText.begin(), idText.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return;
  }
  const uint64_t id = std::stoull(idText, nullptr, 16);
  auto found = timerBucketOfID.find(id);
  if (found == timerBucketOfID.end()) {
    // A due timer of the tick being fired that has not been called yet is called no more.
    for (FiringTimer& firing : firingTimers_) {
      if (firing.id == id) firing.timer.function.reset();
    }
    return;
  }
  auto bucket = timerBuckets.find(found->second);
  bucket->second.erase(id);
  if (bucket->second.empty()) timerBuckets.erase(bucket);
  timerBucketOfID.erase(found);
}

void ServerWorld::fireDueTimers() {
  // Due timers leave the table before any is called, so that their functions may add and remove
  // timers freely; they are called in the order of their seconds, then of their ids.
  const uint64_t now = std::min(timerBucketKey(worldTime), std::numeric_limits<uint64_t>::max() - 1);
  for (auto bucket = timerBuckets.begin(); bucket != timerBuckets.end() && bucket->first <= now;) {
    auto& entries = bucket->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
      if (entry->second.time <= worldTime) {
        firingTimers_.push_back({entry->first, std::move(entry->second)});
        timerBucketOfID.erase(entry->first);
        entry = entries.erase(entry);
      } else {
        ++entry;
      }
    }
    bucket = entries.empty() ? timerBuckets.erase(bucket) : std::next(bucket);
  }

  // Each is called on its own: a timer whose function fails has still fired (the error is logged
  // by the call), and the timers after it fire in this tick as they would have.
  struct Fired {
    std::vector<FiringTimer>& timers;
    ~Fired() { timers.clear(); }
  } fired{firingTimers_};
  for (size_t next = 0; next < firingTimers_.size(); ++next) {
    // Held here while it runs: the function may remove its own timer.
    std::unique_ptr<VXLuaRef> function = std::move(firingTimers_[next].timer.function);
    if (!function) continue;  // removed by an earlier timer of this tick
    try {
      VXLuaRefCall(*function);
    } catch (const LuaException&) {
    }
  }
}
