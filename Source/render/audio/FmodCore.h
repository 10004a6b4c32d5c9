#pragma once
// The engine's audio backend: the part of the FMOD Core interface that the sound system calls,
// written over SDL2's audio device so that the real library can take its place unchanged.
//
// What it is:
// - System: created by FMOD::System_Create, initialised once with a channel count. It mixes every
//   playing channel into 32-bit float stereo at the rate the device gives (48000 Hz is asked for)
//   on SDL's audio thread. With FMOD_OUTPUTTYPE_NOSOUND_NRT set before init no device is opened:
//   the mixer runs only when the owner calls System::mixOutput (our addition, for tests and
//   benchmarks), so the sample clock is virtual.
// - Sound: one file, WAV (through SDL_LoadWAV) or Ogg Vorbis (through stb_vorbis). A sample is
//   decoded whole when it is created; a stream (FMOD_CREATESTREAM) keeps its compressed bytes and
//   every channel decodes its own copy while it plays. FMOD_NONBLOCKING opens the file on the
//   system's worker thread: until it is ready, playSound answers FMOD_ERR_NOTREADY.
//   Files are read and decoded with bounds: a damaged or truncated file is refused with an error
//   result; no allocation is ever sized by a header's claims alone.
// - Channel: one play of a sound. Resampled (linear) for the file's rate and the pitch; volume
//   changes ramp over 128 frames; fade points and delays run on the mixer's sample clock; 3-D
//   channels are attenuated with the inverse roll-off (minimum distance 1, maximum 10000) and
//   panned against the listener. At most the initialised number of channels exist at once; a new
//   play takes the place of the least important one (highest priority number, then the quietest,
//   then the oldest) when that one's priority number is at least its own, and fails with
//   FMOD_ERR_CHANNEL_ALLOC otherwise.
// - DSP: FMOD_DSP_TYPE_LOWPASS_SIMPLE, a one-pole low-pass at 5000 Hz with a wet/dry mix, run on a
//   channel's signal after its volume and panning.
//
// Channel ends. A channel that ends by itself, by a delay's stop or by being taken over is
// reported to its FMOD_CHANNELCONTROL_CALLBACK_END callback during the next System::update, on
// the thread that calls update. ChannelControl::stop and Sound::release report the end at once,
// inside the call. Each channel reports its end exactly once. A channel handle stays valid (its
// user data can be read and written, isPlaying answers false once it has ended) until its end has
// been reported; afterwards calls on it answer FMOD_ERR_INVALID_HANDLE until the handle is reused
// by a later play, so a holder must drop the handle when the end is reported.
//
// Threads. Every call may come from any thread; one mutex per system guards the mixer's state
// against SDL's audio thread and the worker thread (an engine thread, platform/EngineThread.h). Callbacks run without that mutex held, so
// they may call back into the system. Callbacks must not throw.

namespace FMOD {
class System;
class Sound;
class ChannelControl;
class Channel;
class ChannelGroup;
class DSP;
}  // namespace FMOD

enum FMOD_RESULT {
  FMOD_OK = 0,
  FMOD_ERR_CHANNEL_ALLOC,
  FMOD_ERR_DSP_INUSE,
  FMOD_ERR_DSP_NOTFOUND,
  FMOD_ERR_FILE_BAD,
  FMOD_ERR_FILE_NOTFOUND,
  FMOD_ERR_FORMAT,
  FMOD_ERR_INITIALIZED,
  FMOD_ERR_INVALID_FLOAT,
  FMOD_ERR_INVALID_HANDLE,
  FMOD_ERR_INVALID_PARAM,
  FMOD_ERR_MEMORY,
  FMOD_ERR_NEEDS3D,
  FMOD_ERR_NOTREADY,
  FMOD_ERR_OUTPUT_INIT,
  FMOD_ERR_PLUGIN_MISSING,
  FMOD_ERR_UNINITIALIZED,
  FMOD_ERR_UNSUPPORTED,
};
// One past the last result, for walking every result.
inline constexpr int FMOD_RESULT_COUNT = FMOD_ERR_UNSUPPORTED + 1;

// The text of a result: never null, never empty.
const char* FMOD_ErrorString(FMOD_RESULT result);

typedef unsigned int FMOD_MODE;
inline constexpr FMOD_MODE FMOD_DEFAULT = 0x0;
inline constexpr FMOD_MODE FMOD_LOOP_OFF = 0x1;
inline constexpr FMOD_MODE FMOD_LOOP_NORMAL = 0x2;
inline constexpr FMOD_MODE FMOD_2D = 0x8;
inline constexpr FMOD_MODE FMOD_3D = 0x10;
inline constexpr FMOD_MODE FMOD_CREATESTREAM = 0x80;
inline constexpr FMOD_MODE FMOD_NONBLOCKING = 0x10000;

typedef unsigned int FMOD_INITFLAGS;
inline constexpr FMOD_INITFLAGS FMOD_INIT_NORMAL = 0x0;
// Positions and directions are right-handed (the default is left-handed).
inline constexpr FMOD_INITFLAGS FMOD_INIT_3D_RIGHTHANDED = 0x4;

// The backend's version, 0xMMmmpp (major, minor, patch), as System::getVersion gives it.
inline constexpr unsigned int FMOD_VERSION = 0x00010000;

struct FMOD_VECTOR {
  float x;
  float y;
  float z;
};

enum FMOD_OUTPUTTYPE {
  FMOD_OUTPUTTYPE_AUTODETECT,   // SDL's audio device (the default)
  FMOD_OUTPUTTYPE_NOSOUND_NRT,  // no device; the owner drives the mixer with System::mixOutput
};

enum FMOD_SPEAKERMODE {
  FMOD_SPEAKERMODE_STEREO,
};

enum FMOD_OPENSTATE {
  FMOD_OPENSTATE_READY,
  FMOD_OPENSTATE_LOADING,
  FMOD_OPENSTATE_ERROR,
};

enum FMOD_DSP_TYPE {
  FMOD_DSP_TYPE_UNKNOWN,
  FMOD_DSP_TYPE_LOWPASS_SIMPLE,
};

enum FMOD_CHANNELCONTROL_TYPE {
  FMOD_CHANNELCONTROL_CHANNEL,
  FMOD_CHANNELCONTROL_CHANNELGROUP,
};

enum FMOD_CHANNELCONTROL_CALLBACK_TYPE {
  FMOD_CHANNELCONTROL_CALLBACK_END,
  FMOD_CHANNELCONTROL_CALLBACK_VIRTUALVOICE,
  FMOD_CHANNELCONTROL_CALLBACK_SYNCPOINT,
  FMOD_CHANNELCONTROL_CALLBACK_OCCLUSION,
};

// Positions in a channel's DSP chain: the head is the output end, the tail the input end.
inline constexpr int FMOD_CHANNELCONTROL_DSP_HEAD = -1;
inline constexpr int FMOD_CHANNELCONTROL_DSP_FADER = -2;
inline constexpr int FMOD_CHANNELCONTROL_DSP_TAIL = -3;

// The channel handed to a callback; reinterpret_cast it to FMOD::ChannelControl*.
struct FMOD_CHANNELCONTROL;
typedef FMOD_RESULT (*FMOD_CHANNELCONTROL_CALLBACK)(FMOD_CHANNELCONTROL* channelcontrol,
                                                    FMOD_CHANNELCONTROL_TYPE controltype,
                                                    FMOD_CHANNELCONTROL_CALLBACK_TYPE callbacktype,
                                                    void* commanddata1, void* commanddata2);

// Extra creation settings; none are supported, so callers pass null.
struct FMOD_CREATESOUNDEXINFO;

namespace FMOD {

FMOD_RESULT System_Create(System** system);

class System {
 public:
  // Stops the device and the worker, releases every sound, channel and DSP (without reporting
  // channel ends) and deletes the system.
  FMOD_RESULT release();
  // Before init only.
  FMOD_RESULT setOutput(FMOD_OUTPUTTYPE output);
  // maxchannels 1 to 4095. Opens the device (FMOD_ERR_OUTPUT_INIT when SDL has none) and starts
  // the worker thread. extradriverdata must be null.
  FMOD_RESULT init(int maxchannels, FMOD_INITFLAGS flags, void* extradriverdata);
  FMOD_RESULT getVersion(unsigned int* version);
  FMOD_RESULT getSoftwareFormat(int* samplerate, FMOD_SPEAKERMODE* speakermode, int* numrawspeakers);
  // Reports the ends of channels that ended since the last update to their callbacks.
  FMOD_RESULT update();
  // name is a file path. Modes: FMOD_2D or FMOD_3D, FMOD_LOOP_OFF or FMOD_LOOP_NORMAL,
  // FMOD_CREATESTREAM, FMOD_NONBLOCKING. exinfo must be null.
  FMOD_RESULT createSound(const char* name, FMOD_MODE mode, FMOD_CREATESOUNDEXINFO* exinfo,
                          Sound** sound);
  // channelgroup must be null. The new channel takes the sound's loop and 3-D modes, volume 1,
  // pitch 1 and priority 128.
  FMOD_RESULT playSound(Sound* sound, ChannelGroup* channelgroup, bool paused, Channel** channel);
  // Only listener 0. A null argument keeps what the listener had (the start is the origin, no
  // velocity, forward (0, 0, 1), up (0, 1, 0)).
  FMOD_RESULT set3DListenerAttributes(int listener, const FMOD_VECTOR* pos, const FMOD_VECTOR* vel,
                                      const FMOD_VECTOR* forward, const FMOD_VECTOR* up);
  FMOD_RESULT get3DListenerAttributes(int listener, FMOD_VECTOR* pos, FMOD_VECTOR* vel,
                                      FMOD_VECTOR* forward, FMOD_VECTOR* up);
  FMOD_RESULT createDSPByType(FMOD_DSP_TYPE type, DSP** dsp);
  // Channels that are playing or paused; both counts are the same (no virtual voices).
  FMOD_RESULT getChannelsPlaying(int* channels, int* realchannels);

  // Ours, not FMOD's: with FMOD_OUTPUTTYPE_NOSOUND_NRT, mixes the next `frames` frames of the
  // sample clock into `output` (interleaved stereo floats, overwritten; may be null to discard).
  // Ends found while mixing are reported at the next update, as with the device.
  FMOD_RESULT mixOutput(float* output, unsigned int frames);

 protected:
  System() = default;
  ~System() = default;
};

class Sound {
 public:
  // Stops the sound's channels (reporting their ends at once) and deletes the sound; a sound
  // still opening on the worker is dropped when the worker finishes.
  FMOD_RESULT release();
  FMOD_RESULT getMode(FMOD_MODE* mode);
  // Loop and 2-D/3-D bits; channels started later take them.
  FMOD_RESULT setMode(FMOD_MODE mode);
  // The open state; the result is the failure of a failed non-blocking open.
  FMOD_RESULT getOpenState(FMOD_OPENSTATE* openstate, unsigned int* percentbuffered, bool* starving,
                           bool* diskbusy);

 protected:
  Sound() = default;
  ~Sound() = default;
};

class ChannelControl {
 public:
  FMOD_RESULT stop();
  FMOD_RESULT setPaused(bool paused);
  FMOD_RESULT getPaused(bool* paused);
  FMOD_RESULT setVolume(float volume);
  FMOD_RESULT getVolume(float* volume);
  // 1 is the file's own speed; 0 holds the position. Negative: FMOD_ERR_INVALID_PARAM.
  FMOD_RESULT setPitch(float pitch);
  FMOD_RESULT getPitch(float* pitch);
  // 3-D channels only (FMOD_ERR_NEEDS3D otherwise). A null argument keeps the old value.
  FMOD_RESULT set3DAttributes(const FMOD_VECTOR* pos, const FMOD_VECTOR* vel);
  FMOD_RESULT get3DAttributes(FMOD_VECTOR* pos, FMOD_VECTOR* vel);
  FMOD_RESULT setUserData(void* userdata);
  FMOD_RESULT getUserData(void** userdata);
  FMOD_RESULT setCallback(FMOD_CHANNELCONTROL_CALLBACK callback);
  // True while the channel plays or is paused; false once it has ended.
  FMOD_RESULT isPlaying(bool* isplaying);
  // The mixer's sample clock: the first frame of the next mix.
  FMOD_RESULT getDSPClock(unsigned long long* dspclock, unsigned long long* parentclock);
  // The channel's volume is multiplied by the fade curve: linear between the points, the first
  // point's volume before it and the last point's after it.
  FMOD_RESULT addFadePoint(unsigned long long dspclock, float volume);
  // Silent (holding its position) before dspclock_start; at dspclock_end (0: never) it stops,
  // or pauses when stopchannels is false.
  FMOD_RESULT setDelay(unsigned long long dspclock_start, unsigned long long dspclock_end,
                       bool stopchannels);
  // index: FMOD_CHANNELCONTROL_DSP_HEAD, FMOD_CHANNELCONTROL_DSP_TAIL or a position in the chain.
  // A DSP is on at most one channel (FMOD_ERR_DSP_INUSE).
  FMOD_RESULT addDSP(int index, DSP* dsp);
  FMOD_RESULT removeDSP(DSP* dsp);

 protected:
  ChannelControl() = default;
  ~ChannelControl() = default;
};

class Channel : public ChannelControl {
 public:
  // 0 (most important) to 256.
  FMOD_RESULT setPriority(int priority);
  FMOD_RESULT getPriority(int* priority);
  FMOD_RESULT getCurrentSound(Sound** sound);

 protected:
  Channel() = default;
  ~Channel() = default;
};

class DSP {
 public:
  // Takes the DSP off its channel and deletes it.
  FMOD_RESULT release();
  // Active while it is on a channel.
  FMOD_RESULT getActive(bool* active);
  // output = dry * input + postwet * lowpass(prewet * input)
  FMOD_RESULT setWetDryMix(float prewet, float postwet, float dry);
  FMOD_RESULT getWetDryMix(float* prewet, float* postwet, float* dry);

 protected:
  DSP() = default;
  ~DSP() = default;
};

}  // namespace FMOD
