#pragma once
// The sound objects of the audio system (render/VXAudio.h): one backend sound (one file) and any
// number of simultaneous plays of it. Each play gets an id, counted from 1 and never reused
// within the object, that scripts use to pause, stop, re-pitch, filter or re-volume it; id 0
// stands for every play of the object.
//
//   VXSound2D  a sound effect without a position          volume: soundVolume
//   VXSound3D  a sound effect placed in the world          volume: soundVolume
//   VXSong     streamed music; one song is heard at once   volume: musicVolume
//
// The audio system creates, caches, owns and deletes them; scripts reach them through the Lua
// classes of the same names. A play's channel carries a ChannelUserData record and the engine's
// channel callback, which on the channel's end forgets the play and calls the script's
// completion callback with the play id (a script error there is logged and goes no further).
//
// A play's effective volume is its own volume times the kind's volume times overallVolume; below
// kAudibleVolume the play is held paused ("silent") until a volume change lifts it again.
//
// Main thread only, like the audio system.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render/audio/FmodCore.h"

class VXAudio;
class VXLuaRef;
class VXSound;

struct PlayState {
  double volume = 0.0;  // the play's own volume
  bool silent = false;  // held paused: the effective volume was below kAudibleVolume
  bool paused = false;  // paused by the scripts or the focus handling
  FMOD::DSP* lowPassFilter = nullptr;  // made on first use
};

// The user data of a play's channel.
struct ChannelUserData {
  VXSound* sound;
  uint32_t playId;
};

class VXSound {
 public:
  virtual ~VXSound();
  // The backend reported that a play's channel ended.
  virtual void channelEnded(uint32_t id, FMOD::ChannelControl* channel);
  // Drops a play: its channel's user data record, its state and its low-pass filter.
  virtual void forgetChannel(uint32_t id);
  virtual float effectiveVolume(uint32_t id) = 0;

  // ---- Script methods (Lua names alike); id 0 is every play, an unknown id does nothing ----
  void setLooping(bool looping);
  void stop(uint32_t id);
  void setPaused(bool paused, uint32_t id);
  // Not remembered for later plays.
  void setPitch(double pitch, uint32_t id);
  // Enabled: the play's filter is made once and put on its channel, with the mix (1, amount,
  // 1 - amount); disabled: taken off the channel.
  void setLowPassFilter(bool enabled, double amount, uint32_t id);
  void setVolume(double volume, uint32_t id);
  // For later plays as well as the current ones.
  void setPriority(int32_t priority, uint32_t id);

  // Playing (or paused) while the backend says so; id 0: any play.
  bool isPlaying(uint32_t id);
  // Paused by the scripts or focus handling (the silent hold does not count); id 0: any play.
  bool isPaused(uint32_t id);
  // Applies the effective volume and the silent hold.
  void updateVolume(uint32_t id);

  VXAudio* audio;
  FMOD::Sound* sound = nullptr;  // null when the file could not be opened
  std::string path;              // the resolved file path
  std::map<uint32_t, FMOD::Channel*> channels;  // plays still running or paused
  std::map<uint32_t, PlayState> plays;           // the state of those plays
  uint32_t nextPlayId = 0;
  bool looping = false;
  int32_t priority = 128;
  std::unique_ptr<VXLuaRef> completionCallback;

 protected:
  explicit VXSound(VXAudio* audio);
  // Creates the backend sound for `path` with `mode` (plus FMOD_NONBLOCKING when asked); false
  // (the backend error logged) when it fails.
  bool createSound(FMOD_MODE mode, bool nonBlocking);
  // Gives the started, paused channel its play id, user data, callback, volume, pitch and
  // priority and lets it run unless it is too quiet; 0 (logged) for a null channel.
  uint32_t playCommon(FMOD::Channel* channel, double volume, double pitch);
  // categoryVolume * overallVolume * the play's volume, as a float.
  float volumeWithCategory(double categoryVolume, uint32_t id);
  // A sound effect that would start silent, without loop or completion callback to wait for.
  bool effectWouldBeInaudible() const;
  // The play ids an operation with `id` applies to (a copy: the operation may forget plays).
  std::vector<uint32_t> targetIds(uint32_t id) const;
};

class VXSound2D : public VXSound {
 public:
  VXSound2D(VXAudio* audio, const std::string& path, bool nonBlocking);
  float effectiveVolume(uint32_t id) override;
  // The play id, or 0 when nothing started.
  uint32_t play(double volume, double pitch);
};

class VXSound3D : public VXSound {
 public:
  VXSound3D(VXAudio* audio, const std::string& path, bool nonBlocking);
  ~VXSound3D() override;
  void forgetChannel(uint32_t id) override;
  float effectiveVolume(uint32_t id) override;
  // A play at a world position; it records twice the volume given. The play id, or 0.
  uint32_t play(const glm::dvec3& position, double volume, double pitch);
  // Moves every play of the sound to the position.
  void setPos(const glm::dvec3& position);

  std::map<uint32_t, glm::dvec3> positions;  // world positions of the running plays
};

class VXSong : public VXSound {
 public:
  VXSong(VXAudio* audio, const std::string& path, bool nonBlocking);
  float effectiveVolume(uint32_t id) override;
  // Plays the song, unless it plays already (and is not fading out); another current song is
  // faded out first and this one queued until it has ended.
  void play(double volume);
  // Stops its plays and starts it from the beginning.
  void playNow(double volume);
  // Fades every playing play out over kSongFadeTicks of the mixer clock, after which the
  // backend stops it; stops at once when music is inaudible anyway.
  void fadeOut();

  bool fadingOut = false;
};

inline constexpr unsigned long long kSongFadeTicks = 882000;

// The engine's channel callback: acts on ends only and always answers FMOD_OK.
FMOD_RESULT vxSoundChannelCallback(FMOD_CHANNELCONTROL* channelcontrol,
                                   FMOD_CHANNELCONTROL_TYPE controltype,
                                   FMOD_CHANNELCONTROL_CALLBACK_TYPE callbacktype,
                                   void* commanddata1, void* commanddata2);
