#pragma once
// The inside of the audio backend (render/audio/FmodCore.h): the objects behind the FMOD handles
// and the mixer. Included only by the backend's own files.
//
// Every field below is guarded by SystemImpl::mutex, except where a comment says otherwise. The
// mixer (mixLocked) runs with the mutex held, on SDL's audio thread or, with the virtual clock,
// on the thread calling System::mixOutput.

#include <SDL2/SDL.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "render/audio/AudioDecoding.h"
#include "render/audio/FmodCore.h"

namespace audio_detail {

class SystemImpl;
class ChannelImpl;

// Frames mixed in one piece; longer mixes are cut into blocks of this size.
inline constexpr size_t kMixBlockFrames = 1024;
// Frames over which a channel's gains move to new values.
inline constexpr int kGainRampFrames = 128;
// A stream channel's window of decoded frames.
inline constexpr size_t kStreamWindowFrames = 4096;
// FMOD's default 3-D distances (model units) and roll-off scale.
inline constexpr double kMinDistance = 1.0;
inline constexpr double kMaxDistance = 10000.0;
inline constexpr double kRolloffScale = 1.0;
// The simple low-pass's cutoff.
inline constexpr double kLowPassCutoffHz = 5000.0;

// What an opened file gives: decoded samples, or an Ogg file kept compressed for streaming.
struct OpenedSound {
  std::shared_ptr<const PcmData> pcm;
  std::shared_ptr<const std::string> oggBytes;
};
// Reads and checks (a stream) or decodes (a sample) the file at `path`. Takes no lock.
FMOD_RESULT openSoundFile(const std::string& path, bool stream, OpenedSound& opened);

// A sound's file data, shared with the worker while a non-blocking open runs.
struct SoundData {
  std::string path;
  bool stream = false;
  FMOD_OPENSTATE state = FMOD_OPENSTATE_LOADING;
  FMOD_RESULT openResult = FMOD_OK;
  OpenedSound opened;
};

class SoundImpl final : public FMOD::Sound {
 public:
  SoundImpl(SystemImpl* system, FMOD_MODE mode, std::shared_ptr<SoundData> data)
      : system(system), mode(mode), data(std::move(data)) {}
  SystemImpl* const system;
  FMOD_MODE mode;
  std::shared_ptr<SoundData> data;
};

class DSPImpl final : public FMOD::DSP {
 public:
  explicit DSPImpl(SystemImpl* system) : system(system) {}
  // The one-pole low-pass over interleaved stereo frames, in place, with the wet/dry mix.
  void process(float* stereo, size_t frames, float coefficient);

  SystemImpl* const system;
  ChannelImpl* channel = nullptr;  // the channel it is on, or null (inactive)
  float prewet = 1.0f;
  float postwet = 1.0f;
  float dry = 0.0f;
  float memory[2] = {0.0f, 0.0f};
};

struct FadePoint {
  uint64_t clock;
  float volume;
};

// Free: in the pool. Playing: mixed (also while paused or delayed). EndPending: ended in the
// mixer, its end not yet reported. Reporting: its end callback is running; afterwards Free.
enum class ChannelState { Free, Playing, EndPending, Reporting };

class ChannelImpl final : public FMOD::Channel {
 public:
  explicit ChannelImpl(SystemImpl* system) : system(system) {}
  bool isHandleValid() const { return state != ChannelState::Free; }
  // The handle that the callbacks receive.
  FMOD_CHANNELCONTROL* callbackHandle() {
    return reinterpret_cast<FMOD_CHANNELCONTROL*>(static_cast<FMOD::ChannelControl*>(this));
  }

  SystemImpl* const system;
  ChannelState state = ChannelState::Free;
  SoundImpl* sound = nullptr;
  uint64_t order = 0;  // when it started, for choosing a channel to take over

  // Source: decoded samples, or a stream decoder with its window of decoded frames.
  std::shared_ptr<const PcmData> pcm;
  std::unique_ptr<OggStreamDecoder> decoder;
  std::vector<float> window;
  size_t windowFrames = 0;
  bool decoderFinished = false;
  int sourceRate = 0;
  int sourceChannels = 0;
  // Read position in source frames, 32.32 fixed point (for a stream, from the window's start).
  uint64_t position = 0;

  bool looping = false;
  bool is3D = false;
  bool paused = false;
  bool ended = false;  // set by the mixer
  float volume = 1.0f;
  float pitch = 1.0f;
  int priority = 128;
  FMOD_VECTOR position3D{0, 0, 0};
  FMOD_VECTOR velocity3D{0, 0, 0};
  std::vector<FadePoint> fades;  // ordered by clock
  uint64_t delayStart = 0;
  uint64_t delayEnd = 0;  // 0: none
  bool delayStops = true;
  std::vector<DSPImpl*> dsps;  // head (output end) first

  // Gains applied last (left, right), the ones aimed at, and the ramp between them.
  bool gainsSet = false;
  float gainLeft = 0.0f;
  float gainRight = 0.0f;
  float targetLeft = 0.0f;
  float targetRight = 0.0f;
  float rampLeft = 0.0f;
  float rampRight = 0.0f;
  int rampFramesLeft = 0;

  void* userData = nullptr;
  FMOD_CHANNELCONTROL_CALLBACK callback = nullptr;
};

// The listener as the mixer uses it: position and unit right vector.
struct ListenerFrame {
  double position[3];
  double right[3];
  bool hasRight;
};

class SystemImpl final : public FMOD::System {
 public:
  SystemImpl() = default;
  ~SystemImpl();

  // ---- Mixer (AudioMixer.cpp), mutex held ----
  // Mixes `frames` frames into `output` (interleaved stereo, overwritten) and advances the clock.
  void mixLocked(float* output, size_t frames);
  void mixBlock(float* output, size_t frames);
  void mixChannel(ChannelImpl& channel, float* output, size_t frames, const ListenerFrame& listener);
  // Renders up to `frames` frames of the channel's source, adding gain * sample with the gains
  // moving linearly from (left, right) by (stepLeft, stepRight) per frame. Fewer frames mean the
  // source has ended.
  size_t renderSource(ChannelImpl& channel, float* output, size_t frames, uint64_t step, float left,
                      float right, float stepLeft, float stepRight);
  size_t renderStream(ChannelImpl& channel, float* output, size_t frames, uint64_t step, float left,
                      float right, float stepLeft, float stepRight);
  ListenerFrame listenerFrame() const;
  void channelTargetGains(const ChannelImpl& channel, const ListenerFrame& listener, float& left,
                          float& right) const;

  // ---- Channels (FmodCore.cpp) ----
  // The channel a new play uses, taking over a less important one when all are in use; null
  // when none may be taken. Mutex held.
  ChannelImpl* acquireChannelLocked();
  // Takes a channel out of the mixer and reports its end at once (no-op while it is being
  // reported). Takes the mutex itself: call without it.
  FMOD_RESULT stopChannel(ChannelImpl& channel);
  // Runs the channel's end callback without the mutex, then returns the channel to the pool.
  void reportEnd(ChannelImpl& channel);
  void recycleLocked(ChannelImpl& channel);
  void workerMain();

  std::mutex mutex;
  FMOD_OUTPUTTYPE output = FMOD_OUTPUTTYPE_AUTODETECT;
  bool initialised = false;
  bool rightHanded = false;
  int maxChannels = 0;
  int sampleRate = 48000;
  SDL_AudioDeviceID device = 0;
  bool quitAudioSubsystem = false;
  uint64_t clock = 0;
  uint64_t playCount = 0;
  float lowPassCoefficient = 0.0f;

  FMOD_VECTOR listenerPosition{0, 0, 0};
  FMOD_VECTOR listenerVelocity{0, 0, 0};
  FMOD_VECTOR listenerForward{0, 0, 1};
  FMOD_VECTOR listenerUp{0, 1, 0};

  std::vector<ChannelImpl*> voices;       // Playing channels, in start order
  std::deque<ChannelImpl*> endsPending;   // EndPending channels, in the order they ended
  std::vector<std::unique_ptr<ChannelImpl>> channelPool;
  std::deque<ChannelImpl*> freeChannels;  // oldest freed first, so a handle is reused late
  std::set<SoundImpl*> sounds;
  std::set<DSPImpl*> dsps;
  std::vector<float> scratch;   // one block of a channel with DSPs
  std::vector<float> discard;   // one block when mixOutput is given no buffer

  // The worker that opens non-blocking sounds. The queue has its own mutex; results are
  // published under `mutex`.
  std::thread worker;
  std::mutex workerMutex;
  std::condition_variable workerWake;
  std::deque<std::shared_ptr<SoundData>> workerJobs;
  bool workerStop = false;
};

}  // namespace audio_detail
