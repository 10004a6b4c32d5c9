#pragma once
// The main thread's audio system: owns the backend system (render/audio/FmodCore.h), keeps the
// overall, music and sound volumes, hands out one sound object per path and kind from its
// caches, lets one song be heard at a time (fading the current one out and queueing the next),
// pauses everything while the window has lost focus, advances the backend once per fixed step
// and places the 3-D listener relative to a floating audio origin, so that positions stay small
// enough for floats on a planet whose radius is the world unit.
//
// The application creates it once at start-up with the main-thread Lua environment and mod
// manager and never destroys it (the destructor exists for tests). Before it rebuilds the main
// Lua environment it calls releaseLuaReferences, then stores the new environment and mod manager
// in `luaEnvironment` and `modManager` and calls registerLua again. The event manager calls
// update once per 1/60 s step and the focus calls on focus events; the world calls setOrigin and
// setListener.
//
// Scripts reach it as the Lua class "VXAudio", handed to "mainThread/audio" by its "setBridge";
// the sound classes are in render/VXSound.h.
//
// Main thread only; no locks. The backend reports ended plays during update (and during a
// play's stop), on this thread, so completion callbacks run between two script calls.
//
// When the backend system cannot be created, the failure is logged once and every later backend
// call is skipped: the game runs silently.

#include <map>
#include <memory>
#include <set>
#include <string>

#include <glm/vec3.hpp>

#include "render/audio/FmodCore.h"

class ModManager;
class VXLuaEnvironment;
class VXLuaModule;
class VXSound2D;
class VXSound3D;
class VXSong;

// A failed backend call is logged as "<file>(<line>): FMOD error <result> - <text>" with the
// calling source file's name and line; true when the call succeeded.
bool fmodCallSucceeded(FMOD_RESULT result, const char* file, int line);
#define VXFmodCheck(call) fmodCallSucceeded((call), __FILE__, __LINE__)

// A volume or position from the scripts with a NaN or infinite component would play at full
// loudness or at the listener: it is refused with "ERROR: non-finite <what> refused" (true).
bool audioVolumeRefused(double volume, const char* what);
bool audioPositionRefused(const glm::dvec3& position, const char* what);

// Effective volumes below this hold a play paused (silent).
inline constexpr double kAudibleVolume = 0.001;
// Model units per world unit: positions reach the backend as (position - origin) times this.
inline constexpr double kAudioPositionScale = 8388608.0;

struct lua_State;

class VXAudio {
 public:
  // Where the mix goes: the audio device, or nowhere until the owner mixes through
  // System::mixOutput (tests and benchmarks).
  enum class Output { Device, VirtualClock };

  VXAudio(VXLuaEnvironment* luaEnvironment, ModManager* modManager, Output output = Output::Device);
  // Deletes every sound and releases the backend system.
  ~VXAudio();
  VXAudio(const VXAudio&) = delete;
  VXAudio& operator=(const VXAudio&) = delete;

  // Registers "VXAudio", "VXSound", "VXSound2D", "VXSound3D" and "VXSong" in the environment's
  // global namespace, loads "mainThread/audio" and calls its "setBridge" with this object.
  void registerLua();
  // Deletes every 2-D and 3-D sound (silencing them) and drops the songs' completion callbacks;
  // songs keep playing and a queued song stays queued.
  void releaseLuaReferences();
  void pauseForLostFocus();
  void resumeAfterFocusGained();
  // Starts the queued song once no song plays, then updates the backend (completion callbacks).
  void update();
  // World units; directions of unit length. An unchanged position and forward do nothing; a
  // position more than 1e-4 from the origin moves the origin to it first.
  void setListener(const glm::dvec3& position, const glm::dvec3& forward, const glm::dvec3& up);
  // Moves the audio origin and every placed 3-D play with it.
  void setOrigin(const glm::dvec3& position);

  // ---- The script interface (Lua names alike) ----
  double getOverallVolume() const { return overallVolume; }
  double getMusicVolume() const { return musicVolume; }
  double getSoundVolume() const { return soundVolume; }
  // A value within 1e-15 of the stored one changes nothing; otherwise the plays of the affected
  // kinds are refreshed (held silent below kAudibleVolume, running again above).
  void setOverallVolume(double volume);
  void setMusicVolume(double volume);
  void setSoundVolume(double volume);
  // The cached object of the path (the script's path is the key), created on the first request
  // from the mod override of the path or the resource folder. Always an object, also for a file
  // that cannot be opened.
  VXSound2D* loadSound2D(const std::string& path, bool nonBlocking);
  VXSound3D* loadSound3D(const std::string& path, bool nonBlocking);
  VXSong* loadSong(const std::string& path, bool nonBlocking);
  // The smallest path of a song that plays, has a paused play or is queued; null when none.
  const std::string* queuedOrPlayingSong() const;
  void fadeOutAnyCurrentSong();

  // (position - origin) * kAudioPositionScale in double, then as floats.
  FMOD_VECTOR backendPosition(const glm::dvec3& position) const;

  // ---- State (the sound objects read the system, origin, volumes and song queue) ----
  FMOD::System* system = nullptr;
  glm::dvec3 origin{0.0};
  glm::dvec3 listenerPosition{0.0};
  glm::dvec3 listenerForward{0.0};
  double overallVolume = 0.0;
  double musicVolume = 0.0;
  double soundVolume = 0.0;
  VXLuaEnvironment* luaEnvironment = nullptr;  // not owned; replaced at a rebuild
  VXLuaModule* luaModule = nullptr;            // "mainThread/audio"
  ModManager* modManager = nullptr;            // not owned; replaced at a rebuild
  std::map<std::string, std::unique_ptr<VXSound2D>> sounds2D;
  std::map<std::string, std::unique_ptr<VXSound3D>> sounds3D;
  std::map<std::string, std::unique_ptr<VXSong>> songs;  // never removed
  std::set<VXSong*> songsPausedForFocus;
  std::set<VXSound2D*> sounds2DPausedForFocus;
  std::set<VXSound3D*> sounds3DPausedForFocus;
  VXSong* queuedSong = nullptr;
  double queuedSongVolume = 0.0;
  bool hasQueuedSong = false;

 private:
  std::string resolvePath(const std::string& path) const;
  void refreshSoundEffects();
  void refreshSongs();
};

// Registers the script classes of the audio system in L's global namespace (VXAudioLua.cpp).
void registerAudioClasses(lua_State* L);
