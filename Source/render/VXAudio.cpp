/*
 * Implements the audio system over the FMOD core API: a system created at construction, three
 * path-keyed caches of sounds and songs filled on first request, volume setters that refresh only
 * the affected plays, a one-song queue that update starts once no song plays, focus pausing that
 * remembers exactly what it paused, and a floating origin that keeps listener and 3-D play
 * positions near zero before they become floats.
 */
#include "render/VXAudio.h"

#include <cmath>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/VXSound.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

// Volumes and listener components closer than this count as unchanged.
constexpr double kUnchanged = 1e-15;
// A listener further than this from the origin (world units) moves the origin to it.
constexpr double kOriginReach = 1e-4;

// Each component within 1e-15 counts as equal.
bool sameVector(const glm::dvec3& a, const glm::dvec3& b) {
  return std::fabs(a.x - b.x) <= kUnchanged && std::fabs(a.y - b.y) <= kUnchanged &&
         std::fabs(a.z - b.z) <= kUnchanged;
}

FMOD_VECTOR floatVector(const glm::dvec3& v) {
  return FMOD_VECTOR{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// The cached sound of the path, made on the first request.
template <class S, class Make>
S* cachedSound(std::map<std::string, std::unique_ptr<S>>& cache, const std::string& path, Make make) {
  // make runs only on a miss, so each path is resolved and constructed once and later requests get
  // the same pointer.
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, make()).first;
  return it->second.get();
}

}  // namespace

bool fmodCallSucceeded(FMOD_RESULT result, const char* file, int line) {
  // Only the file-name part of __FILE__ is logged, and false lets callers skip dependent steps.
  if (result == FMOD_OK) return true;
  VXLog("%s(%d): FMOD error %d - %s", fileNameFromPath(file).c_str(), line, static_cast<int>(result),
        FMOD_ErrorString(result));
  return false;
}

VXAudio::VXAudio(VXLuaEnvironment* luaEnvironment, ModManager* modManager, Output output)
    : luaEnvironment(luaEnvironment), modManager(modManager) {
  FMOD::System* created = nullptr;
  // system stays null when creation fails; the calls in this file check it before reaching the
  // backend.
  if (VXFmodCheck(FMOD::System_Create(&created))) system = created;
  if (system) {
    if (output == Output::VirtualClock) {
      // NOSOUND_NRT mixes without a device and advances only when the owner mixes.
      VXFmodCheck(system->setOutput(FMOD_OUTPUTTYPE_NOSOUND_NRT));
    }
    // 64 channels; FMOD_INIT_3D_RIGHTHANDED makes the backend take right-handed positions and
    // directions.
    VXFmodCheck(system->init(64, FMOD_INIT_3D_RIGHTHANDED, nullptr));
    unsigned int version = 0;
    VXFmodCheck(system->getVersion(&version));
    // The packed version holds major in the upper 16 bits, then minor and patch bytes: 0x00020215
    // logs 2.2.21.
    VXLog("Fmod version:%d.%d.%d", static_cast<int>(version >> 16),
          static_cast<int>((version >> 8) & 0xff), static_cast<int>(version & 0xff));
  }
  // Volumes start at 1 here, so plays are audible from the first one.
  overallVolume = 1.0;
  musicVolume = 1.0;
  soundVolume = 1.0;
}

VXAudio::~VXAudio() {
  // The paused-for-focus sets go before the caches that own their objects, so no set holds a
  // deleted pointer; the system is released after every sound object.
  songsPausedForFocus.clear();
  sounds2DPausedForFocus.clear();
  sounds3DPausedForFocus.clear();
  hasQueuedSong = false;
  sounds2D.clear();
  sounds3D.clear();
  songs.clear();
  if (system) system->release();
}

FMOD_VECTOR VXAudio::backendPosition(const glm::dvec3& position) const {
  // Subtracting in double before scaling keeps precision: a position 1e-5 from the origin reaches
  // the backend as about 83.9 model units.
  return floatVector((position - origin) * kAudioPositionScale);
}

std::string VXAudio::resolvePath(const std::string& path) const {
  return modManager ? modManager->getResourcePath(path) : getResourcePath(path);
}

VXSound2D* VXAudio::loadSound2D(const std::string& path, bool nonBlocking) {
  return cachedSound(sounds2D, path,
                     [&] { return std::make_unique<VXSound2D>(this, resolvePath(path), nonBlocking); });
}

VXSound3D* VXAudio::loadSound3D(const std::string& path, bool nonBlocking) {
  return cachedSound(sounds3D, path,
                     [&] { return std::make_unique<VXSound3D>(this, resolvePath(path), nonBlocking); });
}

VXSong* VXAudio::loadSong(const std::string& path, bool nonBlocking) {
  return cachedSound(songs, path,
                     [&] { return std::make_unique<VXSong>(this, resolvePath(path), nonBlocking); });
}

void VXAudio::refreshSoundEffects() {
  // Each sound recomputes its plays from the current volumes.
  for (auto& [path, sound] : sounds2D) sound->updateVolume(0);
  for (auto& [path, sound] : sounds3D) sound->updateVolume(0);
}

void VXAudio::refreshSongs() {
  for (auto& [path, song] : songs) song->updateVolume(0);
}

bool audioVolumeRefused(double volume, const char* what) {
  // isfinite refuses NaN and both infinities; any finite value passes, negative ones included.
  if (std::isfinite(volume)) return false;
  VXLog("ERROR: non-finite %s refused", what);
  return true;
}

bool audioPositionRefused(const glm::dvec3& position, const char* what) {
  if (std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z)) return false;
  VXLog("ERROR: non-finite %s refused", what);
  return true;
}

void VXAudio::setOverallVolume(double volume) {
  if (audioVolumeRefused(volume, "overall volume")) return;
  if (std::fabs(volume - overallVolume) < kUnchanged) return;
  overallVolume = volume;
  // The overall volume scales both kinds, so both are refreshed; the music and sound setters
  // refresh only their own kind.
  refreshSoundEffects();
  refreshSongs();
}

void VXAudio::setMusicVolume(double volume) {
  if (audioVolumeRefused(volume, "music volume")) return;
  if (std::fabs(volume - musicVolume) < kUnchanged) return;
  musicVolume = volume;
  refreshSongs();
}

void VXAudio::setSoundVolume(double volume) {
  if (audioVolumeRefused(volume, "sound volume")) return;
  if (std::fabs(volume - soundVolume) < kUnchanged) return;
  soundVolume = volume;
  refreshSoundEffects();
}

const std::string* VXAudio::queuedOrPlayingSong() const {
  // songs is a std::map, so the first match is the smallest path; a queued song counts before it
  // starts.
  for (const auto& [path, song] : songs) {
    if (song->isPlaying(0) || song->isPaused(0) || (hasQueuedSong && queuedSong == song.get())) {
      return &path;
    }
  }
  return nullptr;
}

void VXAudio::fadeOutAnyCurrentSong() {
  for (auto& [path, song] : songs) {
    // A paused song stops at once and a playing one fades; dropping the queue means nothing
    // follows.
    if (song->isPaused(0)) song->stop(0);
    else if (song->isPlaying(0)) song->fadeOut();
  }
  hasQueuedSong = false;
}

void VXAudio::update() {
  if (hasQueuedSong) {
    bool songPlaying = false;
    for (auto& [path, song] : songs) {
      // Any song still reported playing holds the queued one back.
      if (song->isPlaying(0)) {
        songPlaying = true;
        break;
      }
    }
    if (!songPlaying) {
      // Cleared first: the start may run completion callbacks that queue another song.
      hasQueuedSong = false;
      queuedSong->playNow(queuedSongVolume);
    }
  }
  // The backend update runs after the queue check; a song queued by a completion callback here
  // starts on a later update.
  if (system) VXFmodCheck(system->update());
}

void VXAudio::pauseForLostFocus() {
  for (auto& [path, song] : songs) {
    // Only running, unpaused plays are paused and remembered, so a play the scripts had paused
    // stays paused after focus returns.
    if (song->isPlaying(0) && !song->isPaused(0)) {
      song->setPaused(true, 0);
      songsPausedForFocus.insert(song.get());
    }
  }
  for (auto& [path, sound] : sounds2D) {
    if (sound->isPlaying(0) && !sound->isPaused(0)) {
      sound->setPaused(true, 0);
      sounds2DPausedForFocus.insert(sound.get());
    }
  }
  for (auto& [path, sound] : sounds3D) {
    if (sound->isPlaying(0) && !sound->isPaused(0)) {
      sound->setPaused(true, 0);
      sounds3DPausedForFocus.insert(sound.get());
    }
  }
}

void VXAudio::resumeAfterFocusGained() {
  for (VXSong* song : songsPausedForFocus) song->setPaused(false, 0);
  for (VXSound2D* sound : sounds2DPausedForFocus) sound->setPaused(false, 0);
  for (VXSound3D* sound : sounds3DPausedForFocus) sound->setPaused(false, 0);
  songsPausedForFocus.clear();
  sounds2DPausedForFocus.clear();
  sounds3DPausedForFocus.clear();
}

void VXAudio::setListener(const glm::dvec3& position, const glm::dvec3& forward, const glm::dvec3& up) {
  // up is left out of the comparison: a change of up alone leaves the backend listener as it was.
  if (sameVector(position, listenerPosition) && sameVector(forward, listenerForward)) return;
  listenerPosition = position;
  listenerForward = forward;
  const glm::dvec3 offset = position - origin;
  // With the origin at 0 and the listener at (2e-4, 0, 0), the offset 2e-4 exceeds 1e-4, the
  // origin moves there and the listener reaches the backend at 0.
  if (std::sqrt(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z) > kOriginReach) {
    setOrigin(position);
  }
  // Position, forward and origin are tracked even without a backend system.
  if (!system) return;
  const FMOD_VECTOR at = backendPosition(position);
  const FMOD_VECTOR facing = floatVector(forward);
  const FMOD_VECTOR above = floatVector(up);
  // A null velocity leaves the backend's value as it was.
  system->set3DListenerAttributes(0, &at, nullptr, &facing, &above);
}

void VXAudio::setOrigin(const glm::dvec3& position) {
  origin = position;
  if (!system) return;
  const FMOD_VECTOR at = backendPosition(listenerPosition);
  // Null forward and up keep the backend's orientation; only the position is re-sent.
  system->set3DListenerAttributes(0, &at, nullptr, nullptr, nullptr);
  for (auto& [path, sound] : sounds3D) {
    // A placed id without a channel is skipped; each found channel is re-sent relative to the new
    // origin, so its offset from the listener is kept.
    for (const auto& [id, placed] : sound->positions) {
      auto channel = sound->channels.find(id);
      if (channel == sound->channels.end()) continue;
      const FMOD_VECTOR moved = backendPosition(placed);
      channel->second->set3DAttributes(&moved, nullptr);
    }
  }
}

void VXAudio::releaseLuaReferences() {
  sounds2DPausedForFocus.clear();
  sounds3DPausedForFocus.clear();
  // Deleting a sound forgets its plays and releases its backend sound, which silences them.
  sounds2D.clear();
  sounds3D.clear();
  // Songs stay cached and playing; only their callbacks, which belong to the environment being
  // rebuilt, are dropped.
  for (auto& [path, song] : songs) song->completionCallback.reset();
  // The module belongs to the environment about to be rebuilt.
  luaModule = nullptr;
}

void VXAudio::registerLua() {
  // The classes are registered before the module that receives this object is loaded.
  registerAudioClasses(luaEnvironment->state());
  luaModule = luaEnvironment->getModule("mainThread/audio");
  luaModule->callFunction("setBridge", this);
}
