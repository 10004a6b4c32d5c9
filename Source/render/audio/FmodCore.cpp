// The FMOD-shaped handles over the backend's objects (render/audio/AudioEngine.h).
#include "render/audio/FmodCore.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/EngineThread.h"
#include "render/audio/AudioEngine.h"

using namespace audio_detail;

namespace {

// The public handles are the backend objects seen through their base types, so each helper is a
// plain static downcast.
SystemImpl& impl(FMOD::System* system) { return *static_cast<SystemImpl*>(system); }
SoundImpl& impl(FMOD::Sound* sound) { return *static_cast<SoundImpl*>(sound); }
DSPImpl& impl(FMOD::DSP* dsp) { return *static_cast<DSPImpl*>(dsp); }
// Every channel control of this backend is a channel.
ChannelImpl& impl(FMOD::ChannelControl* control) {
  // The cast goes through FMOD::Channel, the type ChannelImpl is reached from.
  return *static_cast<ChannelImpl*>(static_cast<FMOD::Channel*>(control));
}

// Vectors are checked before storing, so NaN or infinity never reaches the listener or distance
// maths.
bool finite(const FMOD_VECTOR& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Upper bound that setPitch clamps to, which keeps the resampling step bounded.
constexpr float kMaxPitch = 16.0f;

// SDL calls this with interleaved stereo float, as init requests with AUDIO_F32SYS and 2 channels.
// length is in bytes, so 8192 bytes are 1024 frames.
void SDLCALL deviceCallback(void* user, Uint8* stream, int length) {
  // SDL starts this thread: it gets its alternate signal stack here, on its first callback, and
  // gives it back when the thread ends.
  thread_local platform::ThreadSignalStack signalStack;
  SystemImpl& system = *static_cast<SystemImpl*>(user);
  // The whole mix runs under the system mutex, so API calls change state only between mixes, never
  // in the middle of a block.
  std::lock_guard lock(system.mutex);
  system.mixLocked(reinterpret_cast<float*>(stream), static_cast<size_t>(length) / (2 * sizeof(float)));
}

// Runs `body` on the channel under the system's mutex when the handle is valid.
template <class F>
FMOD_RESULT withChannel(FMOD::ChannelControl* control, F body) {
  // The handle is checked under the mutex because the mixer thread can end the channel at any
  // time.
  ChannelImpl& channel = impl(control);
  std::lock_guard lock(channel.system->mutex);
  if (!channel.isHandleValid()) return FMOD_ERR_INVALID_HANDLE;
  return body(channel);
}

}  // namespace

// Maps each known result to a fixed message; any other value gets the fallback string.
const char* FMOD_ErrorString(FMOD_RESULT result) {
  switch (result) {
    case FMOD_OK: return "No errors.";
    case FMOD_ERR_CHANNEL_ALLOC: return "Every channel is in use by a play at least as important.";
    case FMOD_ERR_DSP_INUSE: return "The DSP is already on another channel.";
    case FMOD_ERR_DSP_NOTFOUND: return "The DSP is not on this channel.";
    case FMOD_ERR_FILE_BAD: return "The file is damaged, too large or could not be read.";
    case FMOD_ERR_FILE_NOTFOUND: return "The file could not be found.";
    case FMOD_ERR_FORMAT: return "The file is not a supported WAV or Ogg Vorbis file.";
    case FMOD_ERR_INITIALIZED: return "The system is already initialized.";
    case FMOD_ERR_INVALID_FLOAT: return "A value is not a finite number.";
    case FMOD_ERR_INVALID_HANDLE: return "The handle is invalid (its channel has ended).";
    case FMOD_ERR_INVALID_PARAM: return "An invalid parameter was passed.";
    case FMOD_ERR_MEMORY: return "The sound needs more memory than the decoder allows.";
    case FMOD_ERR_NEEDS3D: return "The call needs a 3D sound.";
    case FMOD_ERR_NOTREADY: return "The sound is still opening.";
    case FMOD_ERR_OUTPUT_INIT: return "The audio device could not be opened.";
    case FMOD_ERR_PLUGIN_MISSING: return "This DSP type is not available.";
    case FMOD_ERR_UNINITIALIZED: return "The system is not initialized.";
    case FMOD_ERR_UNSUPPORTED: return "The call is not supported by this output.";
  }
  return "Unknown result.";
}

namespace audio_detail {

// Reads the file and detects its kind. An Ogg file opened as a stream keeps its compressed bytes,
// and a probe decoder is opened and thrown away so header errors surface here rather than at play
// time. Everything else is fully decoded into PCM.
FMOD_RESULT openSoundFile(const std::string& path, bool stream, OpenedSound& opened) {
  std::string bytes;
  FMOD_RESULT result = readSoundFile(path, bytes);
  if (result != FMOD_OK) return result;
  SoundFileKind kind;
  result = detectSoundFileKind(bytes, kind);
  if (result != FMOD_OK) return result;
  if (stream && kind == SoundFileKind::Ogg) {
    result = checkOggStructure(bytes);
    if (result != FMOD_OK) return result;
    // The bytes are shared as const, so every channel's decoder can read the same copy.
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::unique_ptr<OggStreamDecoder> probe;
    result = OggStreamDecoder::open(shared, probe);
    if (result != FMOD_OK) return result;
    opened.oggBytes = std::move(shared);
    return FMOD_OK;
  }
  auto pcm = std::make_shared<PcmData>();
  result = decodeSoundFile(bytes, *pcm);
  if (result != FMOD_OK) return result;
  opened.pcm = std::move(pcm);
  return FMOD_OK;
}

// Sounds and DSPs are held as raw pointers and deleted here. Channels are owned by channelPool.
SystemImpl::~SystemImpl() {
  for (SoundImpl* sound : sounds) delete sound;
  for (DSPImpl* dsp : dsps) delete dsp;
}

// Must be called with the mutex held. It reuses freed channels before growing the pool, and at
// maxChannels it steals a playing channel.
ChannelImpl* SystemImpl::acquireChannelLocked() {
  if (voices.size() >= static_cast<size_t>(maxChannels)) {
    // Take over the least important: highest priority number, then the quietest, then the oldest.
    ChannelImpl* victim = nullptr;
    float victimLevel = 0.0f;
    for (ChannelImpl* channel : voices) {
      // A paused channel counts as silent. After its first mix a channel's level is the larger
      // target gain, which includes distance and pan. Before its first mix the level is the raw
      // volume.
      const float level = channel->paused ? 0.0f
                          : channel->gainsSet ? std::max(std::fabs(channel->targetLeft),
                                                         std::fabs(channel->targetRight))
                                              : std::fabs(channel->volume);
      // The comparisons are strict, so ties keep the earliest entry in voices. playSound appends
      // and erase keeps order, so that entry is the oldest play.
      if (!victim || channel->priority > victim->priority ||
          (channel->priority == victim->priority && level < victimLevel)) {
        victim = channel;
        victimLevel = level;
      }
    }
    // A new play starts with priority 128.
    if (!victim || victim->priority < 128) return nullptr;
    // The stolen channel takes the same path as one that finished, so its end callback fires on
    // the next update.
    voices.erase(std::find(voices.begin(), voices.end(), victim));
    victim->state = ChannelState::EndPending;
    endsPending.push_back(victim);
  }
  ChannelImpl* channel;
  if (freeChannels.empty()) {
    // Channels stay in unique_ptrs and are never freed, so a handle remains a valid pointer after
    // its channel is recycled.
    channelPool.push_back(std::make_unique<ChannelImpl>(this));
    channel = channelPool.back().get();
  } else {
    channel = freeChannels.front();
    freeChannels.pop_front();
  }
  return channel;
}

// The channel leaves whichever list holds it and is marked Reporting under the mutex. Its end is
// then reported with the mutex released.
FMOD_RESULT SystemImpl::stopChannel(ChannelImpl& channel) {
  {
    std::lock_guard lock(mutex);
    switch (channel.state) {
      case ChannelState::Free: return FMOD_ERR_INVALID_HANDLE;
      // A channel already reporting its end gets no second callback.
      case ChannelState::Reporting: return FMOD_OK;
      case ChannelState::Playing:
        voices.erase(std::find(voices.begin(), voices.end(), &channel));
        break;
      case ChannelState::EndPending:
        endsPending.erase(std::find(endsPending.begin(), endsPending.end(), &channel));
        break;
    }
    channel.state = ChannelState::Reporting;
  }
  // reportEnd runs the user's callback, which may call back into the API, so the mutex must not be
  // held here.
  reportEnd(channel);
  return FMOD_OK;
}

// The callback pointer is read under the mutex and then called without it. The channel is recycled
// only afterwards, so the callback still sees a valid handle.
void SystemImpl::reportEnd(ChannelImpl& channel) {
  FMOD_CHANNELCONTROL_CALLBACK callback;
  {
    std::lock_guard lock(mutex);
    callback = channel.callback;
  }
  // The end callback gets no command data.
  if (callback) {
    callback(channel.callbackHandle(), FMOD_CHANNELCONTROL_CHANNEL, FMOD_CHANNELCONTROL_CALLBACK_END,
             nullptr, nullptr);
  }
  std::lock_guard lock(mutex);
  recycleLocked(channel);
}

void SystemImpl::recycleLocked(ChannelImpl& channel) {
  // Attached DSPs are detached so they can go on another channel, but they stay owned by the
  // system.
  for (DSPImpl* dsp : channel.dsps) dsp->channel = nullptr;
  channel.dsps.clear();
  channel.fades.clear();
  channel.decoder.reset();
  channel.pcm.reset();
  channel.windowFrames = 0;
  channel.sound = nullptr;
  channel.userData = nullptr;
  channel.callback = nullptr;
  // A Free channel makes stopChannel report an invalid handle. Freed channels are reused in
  // first-in, first-out order.
  channel.state = ChannelState::Free;
  freeChannels.push_back(&channel);
}

// Waits for nonblocking open jobs and opens each file without the system mutex held. It then
// publishes the result under that mutex, which playSound and getOpenState read.
void SystemImpl::workerMain() {
  for (;;) {
    std::shared_ptr<SoundData> job;
    {
      std::unique_lock lock(workerMutex);
      workerWake.wait(lock, [this] { return workerStop || !workerJobs.empty(); });
      // Stops as soon as workerStop is set, even if jobs are still queued.
      if (workerStop) return;
      job = std::move(workerJobs.front());
      workerJobs.pop_front();
    }
    OpenedSound opened;
    const FMOD_RESULT result = openSoundFile(job->path, job->stream, opened);
    // Result, state and opened data are written together under the mutex, so readers never see the
    // state changed without its data.
    std::lock_guard lock(mutex);
    job->openResult = result;
    job->state = result == FMOD_OK ? FMOD_OPENSTATE_READY : FMOD_OPENSTATE_ERROR;
    job->opened = std::move(opened);
  }
}

}  // namespace audio_detail

namespace FMOD {

// ---- System ----

FMOD_RESULT System_Create(System** system) {
  // The caller owns the system until release.
  if (!system) return FMOD_ERR_INVALID_PARAM;
  *system = new SystemImpl();
  return FMOD_OK;
}

// Closes the device first so no callback can run, quits the SDL audio subsystem only if init
// started it, stops the worker, and then deletes the system with its sounds and DSPs.
FMOD_RESULT System::release() {
  SystemImpl* self = &impl(this);
  // Closing the device waits for a running callback, which takes the mutex: not held here.
  if (self->device != 0) SDL_CloseAudioDevice(self->device);
  if (self->quitAudioSubsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // The stop flag is set under workerMutex so the worker's wait predicate cannot miss it.
  if (self->worker.joinable()) {
    {
      std::lock_guard lock(self->workerMutex);
      self->workerStop = true;
    }
    self->workerWake.notify_all();
    self->worker.join();
  }
  delete self;
  return FMOD_OK;
}

// Only allowed before init. AUTODETECT opens an SDL device, while NOSOUND_NRT mixes only through
// mixOutput.
FMOD_RESULT System::setOutput(FMOD_OUTPUTTYPE output) {
  SystemImpl& self = impl(this);
  std::lock_guard lock(self.mutex);
  if (self.initialised) return FMOD_ERR_INITIALIZED;
  if (output != FMOD_OUTPUTTYPE_AUTODETECT && output != FMOD_OUTPUTTYPE_NOSOUND_NRT) {
    return FMOD_ERR_INVALID_PARAM;
  }
  self.output = output;
  return FMOD_OK;
}

// Validates the arguments, sizes the buffers, opens the device if needed and starts the worker.
// initialised is set last, under the mutex.
FMOD_RESULT System::init(int maxchannels, FMOD_INITFLAGS flags, void* extradriverdata) {
  SystemImpl& self = impl(this);
  if (self.initialised) return FMOD_ERR_INITIALIZED;
  // extradriverdata is not accepted and must be null.
  if (maxchannels < 1 || maxchannels > 4095 || extradriverdata) return FMOD_ERR_INVALID_PARAM;
  self.maxChannels = maxchannels;
  // Read by listenerFrame to choose the cross-product order.
  self.rightHanded = (flags & FMOD_INIT_3D_RIGHTHANDED) != 0;
  self.voices.reserve(static_cast<size_t>(maxchannels));
  // One block of stereo frames, which is all mixLocked ever hands to mixChannel.
  self.scratch.assign(2 * kMixBlockFrames, 0.0f);
  if (self.output == FMOD_OUTPUTTYPE_AUTODETECT) {
    if (!SDL_WasInit(SDL_INIT_AUDIO)) {
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return FMOD_ERR_OUTPUT_INIT;
      self.quitAudioSubsystem = true;
    }
    SDL_AudioSpec wanted{};
    // Requests 48 kHz float stereo. Because frequency changes are allowed, the device may choose
    // another rate, which is accepted only between kMinSampleRate and kMaxSampleRate.
    wanted.freq = 48000;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 2;
    wanted.samples = 1024;
    wanted.callback = &deviceCallback;
    wanted.userdata = &self;
    SDL_AudioSpec obtained{};
    self.device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    // On failure, everything opened here is undone and initialised stays false.
    if (self.device == 0 || obtained.freq < kMinSampleRate || obtained.freq > kMaxSampleRate) {
      if (self.device != 0) SDL_CloseAudioDevice(self.device);
      self.device = 0;
      if (self.quitAudioSubsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      self.quitAudioSubsystem = false;
      return FMOD_ERR_OUTPUT_INIT;
    }
    self.sampleRate = obtained.freq;
  }
  // Computes the one-pole coefficient 1 - exp(-2 pi fc / fs) that DSPImpl::process uses, so the
  // cutoff holds at whatever rate the device chose.
  self.lowPassCoefficient =
      static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * kLowPassCutoffHz / self.sampleRate));
  // The worker starts before initialised is set, so queued nonblocking loads always have a
  // consumer.
  self.worker = platform::startEngineThread(&SystemImpl::workerMain, &self);
  {
    std::lock_guard lock(self.mutex);
    self.initialised = true;
  }
  // The device is unpaused last, so the first callback finds the state fully set up.
  if (self.device != 0) SDL_PauseAudioDevice(self.device, 0);
  return FMOD_OK;
}

FMOD_RESULT System::getVersion(unsigned int* version) {
  if (!version) return FMOD_ERR_INVALID_PARAM;
  *version = FMOD_VERSION;
  return FMOD_OK;
}

FMOD_RESULT System::getSoftwareFormat(int* samplerate, FMOD_SPEAKERMODE* speakermode,
                                      int* numrawspeakers) {
  SystemImpl& self = impl(this);
  std::lock_guard lock(self.mutex);
  if (samplerate) *samplerate = self.sampleRate;
  if (speakermode) *speakermode = FMOD_SPEAKERMODE_STEREO;
  if (numrawspeakers) *numrawspeakers = 2;
  return FMOD_OK;
}

// Reports the ends queued by the mixer or by stealing. Each channel is popped under the mutex and
// reported with it released.
FMOD_RESULT System::update() {
  SystemImpl& self = impl(this);
  size_t count;
  {
    std::lock_guard lock(self.mutex);
    if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
    count = self.endsPending.size();
  }
  // Only the ends present now: a channel ending while the callbacks run waits for the next update.
  for (size_t k = 0; k < count; ++k) {
    ChannelImpl* channel;
    {
      std::lock_guard lock(self.mutex);
      // The list can shrink while the mutex is released, for example when stopChannel removes an
      // entry.
      if (self.endsPending.empty()) break;
      channel = self.endsPending.front();
      self.endsPending.pop_front();
      channel->state = ChannelState::Reporting;
    }
    self.reportEnd(*channel);
  }
  return FMOD_OK;
}

// exinfo is not supported, and conflicting 2D/3D or loop flags are rejected. A blocking open loads
// the file now; a nonblocking one queues it for the worker.
FMOD_RESULT System::createSound(const char* name, FMOD_MODE mode, FMOD_CREATESOUNDEXINFO* exinfo,
                                Sound** sound) {
  SystemImpl& self = impl(this);
  // The output is cleared first, so any failed call leaves it null.
  if (sound) *sound = nullptr;
  if (!name || !sound || exinfo) return FMOD_ERR_INVALID_PARAM;
  if ((mode & FMOD_2D) && (mode & FMOD_3D)) return FMOD_ERR_INVALID_PARAM;
  if ((mode & FMOD_LOOP_OFF) && (mode & FMOD_LOOP_NORMAL)) return FMOD_ERR_INVALID_PARAM;
  {
    std::lock_guard lock(self.mutex);
    if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
  }
  auto data = std::make_shared<SoundData>();
  data->path = name;
  data->stream = (mode & FMOD_CREATESTREAM) != 0;
  // The file is read without the mutex, so a blocking load never stalls the mixer.
  if (!(mode & FMOD_NONBLOCKING)) {
    const FMOD_RESULT result = openSoundFile(data->path, data->stream, data->opened);
    if (result != FMOD_OK) return result;
    data->state = FMOD_OPENSTATE_READY;
  }
  auto* made = new SoundImpl(&self, mode, data);
  {
    std::lock_guard lock(self.mutex);
    // The worker holds only the shared SoundData, not the SoundImpl. Sound::release can therefore
    // delete the handle while its job is still pending.
    self.sounds.insert(made);
  }
  if (mode & FMOD_NONBLOCKING) {
    {
      std::lock_guard lock(self.workerMutex);
      // The SoundImpl keeps its own reference to the data, so moving it into the queue is fine.
      self.workerJobs.push_back(std::move(data));
    }
    self.workerWake.notify_one();
  }
  *sound = made;
  return FMOD_OK;
}

// Channel groups are not supported. The sound's data is copied under the mutex, the stream decoder
// is opened outside it, and the sound is checked again before a channel is taken.
FMOD_RESULT System::playSound(Sound* sound, ChannelGroup* channelgroup, bool paused,
                              Channel** channel) {
  SystemImpl& self = impl(this);
  if (channel) *channel = nullptr;
  if (!sound || channelgroup) return FMOD_ERR_INVALID_PARAM;
  SoundImpl& source = impl(sound);
  OpenedSound opened;
  {
    std::lock_guard lock(self.mutex);
    if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
    if (!self.sounds.count(&source)) return FMOD_ERR_INVALID_HANDLE;
    if (source.data->state == FMOD_OPENSTATE_LOADING) return FMOD_ERR_NOTREADY;
    if (source.data->state == FMOD_OPENSTATE_ERROR) return source.data->openResult;
    // The copy shares the PCM or Ogg bytes, so releasing the sound does not free data a channel is
    // still playing.
    opened = source.data->opened;
  }
  // A stream's decoder reads its headers outside the mixer's lock.
  std::unique_ptr<OggStreamDecoder> decoder;
  if (opened.oggBytes) {
    const FMOD_RESULT result = OggStreamDecoder::open(opened.oggBytes, decoder);
    if (result != FMOD_OK) return result;
  }
  std::lock_guard lock(self.mutex);
  // The sound may have been released while the mutex was dropped.
  if (!self.sounds.count(&source)) return FMOD_ERR_INVALID_HANDLE;
  ChannelImpl* made = self.acquireChannelLocked();
  if (!made) return FMOD_ERR_CHANNEL_ALLOC;
  made->state = ChannelState::Playing;
  made->sound = &source;
  // A running counter gives each play an increasing order number.
  made->order = ++self.playCount;
  made->pcm = std::move(opened.pcm);
  if (decoder) {
    made->sourceRate = decoder->rate();
    made->sourceChannels = decoder->channels();
    // The window holds kStreamWindowFrames frames of sourceChannels samples each.
    made->window.resize(kStreamWindowFrames * made->sourceChannels);
    made->decoder = std::move(decoder);
  } else {
    made->sourceRate = made->pcm->rate;
    made->sourceChannels = made->pcm->channels;
  }
  // Every per-play field is reset because channel objects are reused from the pool.
  made->windowFrames = 0;
  made->decoderFinished = false;
  made->position = 0;
  made->looping = (source.mode & FMOD_LOOP_NORMAL) != 0;
  made->is3D = (source.mode & FMOD_3D) != 0;
  made->paused = paused;
  made->ended = false;
  made->volume = 1.0f;
  made->pitch = 1.0f;
  made->priority = 128;
  made->position3D = FMOD_VECTOR{0, 0, 0};
  made->velocity3D = FMOD_VECTOR{0, 0, 0};
  made->delayStart = 0;
  made->delayEnd = 0;
  made->delayStops = true;
  made->gainsSet = false;
  made->rampFramesLeft = 0;
  self.voices.push_back(made);
  *channel = made;
  return FMOD_OK;
}

// Only listener 0 exists. Null arguments leave that value unchanged.
FMOD_RESULT System::set3DListenerAttributes(int listener, const FMOD_VECTOR* pos,
                                            const FMOD_VECTOR* vel, const FMOD_VECTOR* forward,
                                            const FMOD_VECTOR* up) {
  SystemImpl& self = impl(this);
  if (listener != 0) return FMOD_ERR_INVALID_PARAM;
  // All vectors are checked before anything is stored, so a rejected call changes nothing.
  for (const FMOD_VECTOR* v : {pos, vel, forward, up}) {
    if (v && !finite(*v)) return FMOD_ERR_INVALID_FLOAT;
  }
  std::lock_guard lock(self.mutex);
  if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
  if (pos) self.listenerPosition = *pos;
  if (vel) self.listenerVelocity = *vel;
  if (forward) self.listenerForward = *forward;
  if (up) self.listenerUp = *up;
  return FMOD_OK;
}

FMOD_RESULT System::get3DListenerAttributes(int listener, FMOD_VECTOR* pos, FMOD_VECTOR* vel,
                                            FMOD_VECTOR* forward, FMOD_VECTOR* up) {
  SystemImpl& self = impl(this);
  if (listener != 0) return FMOD_ERR_INVALID_PARAM;
  std::lock_guard lock(self.mutex);
  if (pos) *pos = self.listenerPosition;
  if (vel) *vel = self.listenerVelocity;
  if (forward) *forward = self.listenerForward;
  if (up) *up = self.listenerUp;
  return FMOD_OK;
}

FMOD_RESULT System::createDSPByType(FMOD_DSP_TYPE type, DSP** dsp) {
  SystemImpl& self = impl(this);
  if (dsp) *dsp = nullptr;
  if (!dsp) return FMOD_ERR_INVALID_PARAM;
  if (type != FMOD_DSP_TYPE_LOWPASS_SIMPLE) return FMOD_ERR_PLUGIN_MISSING;
  std::lock_guard lock(self.mutex);
  if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
  auto* made = new DSPImpl(&self);
  self.dsps.insert(made);
  *dsp = made;
  return FMOD_OK;
}

// Both counts are the same list, which includes paused channels.
FMOD_RESULT System::getChannelsPlaying(int* channels, int* realchannels) {
  SystemImpl& self = impl(this);
  std::lock_guard lock(self.mutex);
  const int count = static_cast<int>(self.voices.size());
  if (channels) *channels = count;
  if (realchannels) *realchannels = count;
  return FMOD_OK;
}

// Only NOSOUND_NRT output mixes on demand, and the caller's requests advance the clock. A null
// output still advances mixing, rendering into a discard buffer one block at a time.
FMOD_RESULT System::mixOutput(float* output, unsigned int frames) {
  SystemImpl& self = impl(this);
  std::lock_guard lock(self.mutex);
  if (!self.initialised) return FMOD_ERR_UNINITIALIZED;
  if (self.output != FMOD_OUTPUTTYPE_NOSOUND_NRT) return FMOD_ERR_UNSUPPORTED;
  if (output) {
    self.mixLocked(output, frames);
    return FMOD_OK;
  }
  // A throwaway buffer of one block of stereo frames, reused across calls.
  self.discard.resize(2 * kMixBlockFrames);
  while (frames > 0) {
    const unsigned int block = std::min<unsigned int>(frames, kMixBlockFrames);
    self.mixLocked(self.discard.data(), block);
    frames -= block;
  }
  return FMOD_OK;
}

// ---- Sound ----

FMOD_RESULT Sound::release() {
  // Gathers the sound's channels under the mutex, stops each one (stopChannel locks and reports by
  // itself), then clears any remaining references and deletes the sound.
  SoundImpl* self = &impl(this);
  SystemImpl& system = *self->system;
  std::vector<ChannelImpl*> playing;
  {
    std::lock_guard lock(system.mutex);
    if (!system.sounds.count(self)) return FMOD_ERR_INVALID_HANDLE;
    for (ChannelImpl* channel : system.voices) {
      if (channel->sound == self) playing.push_back(channel);
    }
    for (ChannelImpl* channel : system.endsPending) {
      if (channel->sound == self) playing.push_back(channel);
    }
  }
  // Each stop runs the channel's end callback before the sound is deleted.
  for (ChannelImpl* channel : playing) system.stopChannel(*channel);
  std::lock_guard lock(system.mutex);
  // A channel whose end was being reported when the release began still names the sound.
  for (const auto& channel : system.channelPool) {
    if (channel->sound == self) channel->sound = nullptr;
  }
  system.sounds.erase(self);
  delete self;
  return FMOD_OK;
}

FMOD_RESULT Sound::getMode(FMOD_MODE* mode) {
  SoundImpl& self = impl(this);
  if (!mode) return FMOD_ERR_INVALID_PARAM;
  std::lock_guard lock(self.system->mutex);
  *mode = self.mode;
  return FMOD_OK;
}

// Only the loop and 2D/3D bits change. playSound reads the mode when a play starts, so channels
// already playing keep their settings.
FMOD_RESULT Sound::setMode(FMOD_MODE mode) {
  SoundImpl& self = impl(this);
  if ((mode & FMOD_2D) && (mode & FMOD_3D)) return FMOD_ERR_INVALID_PARAM;
  if ((mode & FMOD_LOOP_OFF) && (mode & FMOD_LOOP_NORMAL)) return FMOD_ERR_INVALID_PARAM;
  constexpr FMOD_MODE kChangeable = FMOD_LOOP_OFF | FMOD_LOOP_NORMAL | FMOD_2D | FMOD_3D;
  std::lock_guard lock(self.system->mutex);
  self.mode = (self.mode & ~kChangeable) | (mode & kChangeable);
  return FMOD_OK;
}

// percentbuffered is 100 once ready and 0 otherwise. A failed open returns its error as the
// result.
FMOD_RESULT Sound::getOpenState(FMOD_OPENSTATE* openstate, unsigned int* percentbuffered,
                                bool* starving, bool* diskbusy) {
  SoundImpl& self = impl(this);
  std::lock_guard lock(self.system->mutex);
  const FMOD_OPENSTATE state = self.data->state;
  if (openstate) *openstate = state;
  if (percentbuffered) *percentbuffered = state == FMOD_OPENSTATE_READY ? 100 : 0;
  if (starving) *starving = false;
  if (diskbusy) *diskbusy = state == FMOD_OPENSTATE_LOADING;
  return state == FMOD_OPENSTATE_ERROR ? self.data->openResult : FMOD_OK;
}

// ---- ChannelControl ----

FMOD_RESULT ChannelControl::stop() {
  // No lock is taken here: stopChannel takes the mutex itself and must release it before the
  // callback runs.
  ChannelImpl& channel = impl(this);
  return channel.system->stopChannel(channel);
}

// The mixer checks the flag at the next block.
FMOD_RESULT ChannelControl::setPaused(bool paused) {
  return withChannel(this, [&](ChannelImpl& c) {
    c.paused = paused;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::getPaused(bool* paused) {
  if (!paused) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *paused = c.paused;
    return FMOD_OK;
  });
}

// Any finite volume is stored, including values above 1 and below 0.
FMOD_RESULT ChannelControl::setVolume(float volume) {
  if (!std::isfinite(volume)) return FMOD_ERR_INVALID_FLOAT;
  return withChannel(this, [&](ChannelImpl& c) {
    c.volume = volume;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::getVolume(float* volume) {
  if (!volume) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *volume = c.volume;
    return FMOD_OK;
  });
}

// Pitch 0 gives a zero step, so the position holds still. Values above kMaxPitch are clamped.
FMOD_RESULT ChannelControl::setPitch(float pitch) {
  if (!std::isfinite(pitch)) return FMOD_ERR_INVALID_FLOAT;
  if (pitch < 0.0f) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    c.pitch = std::min(pitch, kMaxPitch);
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::getPitch(float* pitch) {
  if (!pitch) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *pitch = c.pitch;
    return FMOD_OK;
  });
}

// A non-3D channel rejects the call after the handle check.
FMOD_RESULT ChannelControl::set3DAttributes(const FMOD_VECTOR* pos, const FMOD_VECTOR* vel) {
  if ((pos && !finite(*pos)) || (vel && !finite(*vel))) return FMOD_ERR_INVALID_FLOAT;
  return withChannel(this, [&](ChannelImpl& c) {
    if (!c.is3D) return FMOD_ERR_NEEDS3D;
    if (pos) c.position3D = *pos;
    if (vel) c.velocity3D = *vel;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::get3DAttributes(FMOD_VECTOR* pos, FMOD_VECTOR* vel) {
  return withChannel(this, [&](ChannelImpl& c) {
    if (!c.is3D) return FMOD_ERR_NEEDS3D;
    if (pos) *pos = c.position3D;
    if (vel) *vel = c.velocity3D;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::setUserData(void* userdata) {
  return withChannel(this, [&](ChannelImpl& c) {
    c.userData = userdata;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::getUserData(void** userdata) {
  if (!userdata) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *userdata = c.userData;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::setCallback(FMOD_CHANNELCONTROL_CALLBACK callback) {
  return withChannel(this, [&](ChannelImpl& c) {
    c.callback = callback;
    return FMOD_OK;
  });
}

// Channels waiting in endsPending are no longer Playing and report false.
FMOD_RESULT ChannelControl::isPlaying(bool* isplaying) {
  if (!isplaying) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *isplaying = c.state == ChannelState::Playing;
    return FMOD_OK;
  });
}

// Both clocks are the system's frame count, which is the first frame of the next mixed block.
FMOD_RESULT ChannelControl::getDSPClock(unsigned long long* dspclock, unsigned long long* parentclock) {
  return withChannel(this, [&](ChannelImpl& c) {
    if (dspclock) *dspclock = c.system->clock;
    if (parentclock) *parentclock = c.system->clock;
    return FMOD_OK;
  });
}

// Keeps the fade points sorted with unique clocks. A point at an existing clock replaces that
// point's volume.
FMOD_RESULT ChannelControl::addFadePoint(unsigned long long dspclock, float volume) {
  if (!std::isfinite(volume)) return FMOD_ERR_INVALID_FLOAT;
  return withChannel(this, [&](ChannelImpl& c) {
    auto at = std::lower_bound(c.fades.begin(), c.fades.end(), dspclock,
                               [](const FadePoint& p, unsigned long long clock) { return p.clock < clock; });
    if (at != c.fades.end() && at->clock == dspclock) at->volume = volume;
    else c.fades.insert(at, FadePoint{dspclock, volume});
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::setDelay(unsigned long long dspclock_start, unsigned long long dspclock_end,
                                     bool stopchannels) {
  // An end of 0 means no end. Any other end must not precede the start.
  if (dspclock_end != 0 && dspclock_end < dspclock_start) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    c.delayStart = dspclock_start;
    c.delayEnd = dspclock_end;
    c.delayStops = stopchannels;
    return FMOD_OK;
  });
}

// A DSP sits on one channel at a time, and adding it to its own channel moves it. The index may be
// HEAD, TAIL or 0 to the chain size.
FMOD_RESULT ChannelControl::addDSP(int index, DSP* dsp) {
  if (!dsp) return FMOD_ERR_INVALID_PARAM;
  DSPImpl& unit = impl(dsp);
  return withChannel(this, [&](ChannelImpl& c) {
    if (!c.system->dsps.count(&unit)) return FMOD_ERR_INVALID_HANDLE;
    if (unit.channel && unit.channel != &c) return FMOD_ERR_DSP_INUSE;
    // The DSP is removed first, so the index counts positions in the chain without it.
    if (unit.channel == &c) c.dsps.erase(std::find(c.dsps.begin(), c.dsps.end(), &unit));
    size_t at;
    if (index == FMOD_CHANNELCONTROL_DSP_HEAD) at = 0;
    else if (index == FMOD_CHANNELCONTROL_DSP_TAIL) at = c.dsps.size();
    else if (index >= 0 && static_cast<size_t>(index) <= c.dsps.size()) at = static_cast<size_t>(index);
    else return FMOD_ERR_INVALID_PARAM;
    // process runs the chain from its last entry to its first.
    c.dsps.insert(c.dsps.begin() + static_cast<std::ptrdiff_t>(at), &unit);
    unit.channel = &c;
    // Clearing the filter memory makes the filter start from silence on its new channel.
    unit.memory[0] = unit.memory[1] = 0.0f;
    return FMOD_OK;
  });
}

FMOD_RESULT ChannelControl::removeDSP(DSP* dsp) {
  if (!dsp) return FMOD_ERR_INVALID_PARAM;
  DSPImpl& unit = impl(dsp);
  return withChannel(this, [&](ChannelImpl& c) {
    if (unit.channel != &c) return FMOD_ERR_DSP_NOTFOUND;
    c.dsps.erase(std::find(c.dsps.begin(), c.dsps.end(), &unit));
    unit.channel = nullptr;
    return FMOD_OK;
  });
}

// ---- Channel ----

FMOD_RESULT Channel::setPriority(int priority) {
  // A lower number is more important when channels are stolen. A new play starts at 128.
  if (priority < 0 || priority > 256) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    c.priority = priority;
    return FMOD_OK;
  });
}

FMOD_RESULT Channel::getPriority(int* priority) {
  if (!priority) return FMOD_ERR_INVALID_PARAM;
  return withChannel(this, [&](ChannelImpl& c) {
    *priority = c.priority;
    return FMOD_OK;
  });
}

FMOD_RESULT Channel::getCurrentSound(Sound** sound) {
  if (!sound) return FMOD_ERR_INVALID_PARAM;
  // This is null once the channel's sound has been released.
  return withChannel(this, [&](ChannelImpl& c) {
    *sound = c.sound;
    return FMOD_OK;
  });
}

// ---- DSP ----

FMOD_RESULT DSP::release() {
  // The DSP is unlinked from its channel's chain before deletion, so the mixer never sees a
  // dangling pointer.
  DSPImpl* self = &impl(this);
  SystemImpl& system = *self->system;
  std::lock_guard lock(system.mutex);
  if (!system.dsps.count(self)) return FMOD_ERR_INVALID_HANDLE;
  if (self->channel) {
    auto& chain = self->channel->dsps;
    chain.erase(std::find(chain.begin(), chain.end(), self));
  }
  system.dsps.erase(self);
  delete self;
  return FMOD_OK;
}

// Active means attached to a channel.
FMOD_RESULT DSP::getActive(bool* active) {
  DSPImpl& self = impl(this);
  if (!active) return FMOD_ERR_INVALID_PARAM;
  std::lock_guard lock(self.system->mutex);
  *active = self.channel != nullptr;
  return FMOD_OK;
}

// process outputs dry * x + postwet * y, where y tracks prewet * x.
FMOD_RESULT DSP::setWetDryMix(float prewet, float postwet, float dry) {
  DSPImpl& self = impl(this);
  if (!std::isfinite(prewet) || !std::isfinite(postwet) || !std::isfinite(dry)) {
    return FMOD_ERR_INVALID_FLOAT;
  }
  std::lock_guard lock(self.system->mutex);
  self.prewet = prewet;
  self.postwet = postwet;
  self.dry = dry;
  return FMOD_OK;
}

FMOD_RESULT DSP::getWetDryMix(float* prewet, float* postwet, float* dry) {
  DSPImpl& self = impl(this);
  std::lock_guard lock(self.system->mutex);
  if (prewet) *prewet = self.prewet;
  if (postwet) *postwet = self.postwet;
  if (dry) *dry = self.dry;
  return FMOD_OK;
}

}  // namespace FMOD
