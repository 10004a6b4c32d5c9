/*
 * Keeps the books of every play of a sound object. playCommon gives each started channel an id, a
 * `channels` entry, a PlayState in `plays` and a heap ChannelUserData record pointing back to the
 * sound. The backend's end callback reads that record and passes the end to channelEnded, which
 * forgets the play and then calls the script's completion callback. forgetChannel frees the record
 * and the filter and drops the state. Script operations resolve an id, or 0 for every play,
 * through targetIds into a copy, so forgetting plays inside a loop does not change the map being
 * walked.
 */
#include "render/VXSound.h"

#include "foundation/Log.h"
#include "render/VXAudio.h"
#include "scripting/VXLuaRef.h"

FMOD_RESULT vxSoundChannelCallback(FMOD_CHANNELCONTROL* channelcontrol, FMOD_CHANNELCONTROL_TYPE,
                                   FMOD_CHANNELCONTROL_CALLBACK_TYPE callbacktype, void*, void*) {
  // Only a channel's end is acted on; every other callback type returns FMOD_OK at once.
  if (callbacktype != FMOD_CHANNELCONTROL_CALLBACK_END) return FMOD_OK;
  auto* channel = reinterpret_cast<FMOD::ChannelControl*>(channelcontrol);
  void* data = nullptr;
  // forgetChannel clears the user data, so an end reported for an already forgotten play finds
  // null here and does nothing.
  if (!VXFmodCheck(channel->getUserData(&data)) || !data) return FMOD_OK;
  // Copied: forgetting the play deletes the record.
  const ChannelUserData record = *static_cast<ChannelUserData*>(data);
  // No exception may leave this callback, because the backend calls it as a plain C function.
  try {
    record.sound->channelEnded(record.playId, channel);
  } catch (const vxbind::LuaException&) {
    // Logged by the call; the backend's other ends still arrive.
  } catch (const std::exception& error) {
    VXLog("ERROR:sound completion callback failed: %s", error.what());
  }
  return FMOD_OK;
}

// ---- VXSound ----

VXSound::VXSound(VXAudio* audio) : audio(audio) {}

VXSound::~VXSound() {
  // Frees each running play's record and filter before the sound itself is released; the base
  // version is named because the derived part is already destroyed here.
  for (uint32_t id : targetIds(0)) VXSound::forgetChannel(id);
  if (sound) VXFmodCheck(sound->release());
  completionCallback.reset();
}

bool VXSound::createSound(FMOD_MODE mode, bool nonBlocking) {
  // Without a backend system no sound is made, but true is answered so the constructors log no
  // load failure; `sound` stays null and the play methods start nothing.
  if (!audio->system) return true;
  if (nonBlocking) mode |= FMOD_NONBLOCKING;
  return VXFmodCheck(audio->system->createSound(path.c_str(), mode, nullptr, &sound));
}

// The play is forgotten only while its id still maps to the reporting channel. The completion
// callback runs either way, so it also fires for a play that stop() already forgot.
void VXSound::channelEnded(uint32_t id, FMOD::ChannelControl* channel) {
  auto it = channels.find(id);
  if (it != channels.end() && static_cast<FMOD::ChannelControl*>(it->second) == channel) {
    forgetChannel(id);
  }
  if (completionCallback) {
    // A reference of its own: the script may replace the callback while it runs.
    VXLuaRef callback(completionCallback->get());
    VXLuaRefCall(callback, id);
  }
}

void VXSound::forgetChannel(uint32_t id) {
  auto it = channels.find(id);
  if (it == channels.end()) return;
  FMOD::Channel* channel = it->second;
  void* data = nullptr;
  // The record is deleted only when it could be read, and the user data is then cleared so a later
  // end callback sees null.
  if (VXFmodCheck(channel->getUserData(&data))) delete static_cast<ChannelUserData*>(data);
  VXFmodCheck(channel->setUserData(nullptr));
  channels.erase(it);
  // The play's state and filter go with it, so that only running plays count as paused.
  auto play = plays.find(id);
  if (play != plays.end()) {
    if (play->second.lowPassFilter) VXFmodCheck(play->second.lowPassFilter->release());
    plays.erase(play);
  }
}

// Id 0 yields every running play; a stored id is never 0 because ids start at 1.
std::vector<uint32_t> VXSound::targetIds(uint32_t id) const {
  std::vector<uint32_t> ids;
  if (id == 0) {
    for (const auto& [playId, channel] : channels) {
      if (playId != 0) ids.push_back(playId);
    }
  } else if (channels.count(id)) {
    ids.push_back(id);
  }
  return ids;
}

// For an unknown id, plays[id] creates a default state with volume 0. Example: category 0.5 ×
// overall 0.8 × play volume 1.0 gives 0.4.
float VXSound::volumeWithCategory(double categoryVolume, uint32_t id) {
  return static_cast<float>(categoryVolume * audio->overallVolume * plays[id].volume);
}

// A looping effect, or one with a completion callback, is still started even when too quiet, since
// a later volume change or its end event matters.
bool VXSound::effectWouldBeInaudible() const {
  return !looping && !completionCallback &&
         audio->soundVolume * audio->overallVolume < kAudibleVolume;
}

uint32_t VXSound::playCommon(FMOD::Channel* channel, double volume, double pitch) {
  if (!channel) {
    VXLog("ERROR:VXSound::playCommon no channel");
    return 0;
  }
  // Pre-increment makes the first id 1, keeping 0 free to mean every play.
  const uint32_t id = ++nextPlayId;
  channels[id] = channel;
  PlayState& play = plays[id];
  play.volume = volume;
  VXFmodCheck(channel->setUserData(new ChannelUserData{this, id}));
  VXFmodCheck(channel->setCallback(&vxSoundChannelCallback));
  const float effective = effectiveVolume(id);
  VXFmodCheck(channel->setVolume(effective));
  VXFmodCheck(channel->setPitch(static_cast<float>(pitch)));
  // 128 is the member's initial value and the backend's default channel priority, so the call is
  // made only for a changed priority.
  if (priority != 128) VXFmodCheck(channel->setPriority(priority));
  play.silent = effective < kAudibleVolume;
  // The channel started paused: this is where it becomes audible, unless it is too quiet.
  VXFmodCheck(channel->setPaused(play.paused || play.silent));
  return id;
}

void VXSound::setLooping(bool looping) {
  if (looping == this->looping) return;
  this->looping = looping;
  if (!sound) return;
  FMOD_MODE mode = 0;
  if (!VXFmodCheck(sound->getMode(&mode))) return;
  // Both loop bits are cleared before one is set, so the mode never carries both; later plays use
  // the new mode.
  mode &= ~(FMOD_LOOP_OFF | FMOD_LOOP_NORMAL);
  mode |= looping ? FMOD_LOOP_NORMAL : FMOD_LOOP_OFF;
  VXFmodCheck(sound->setMode(mode));
}

void VXSound::stop(uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    auto it = channels.find(playId);
    if (it == channels.end()) continue;  // an earlier end callback forgot it
    // The backend reports the end during stop: the play is forgotten and the completion
    // callback called there.
    VXFmodCheck(it->second->stop());
    forgetChannel(playId);
  }
}

// The silent hold still wins, so unpausing a silent play leaves its channel paused until its
// volume rises.
void VXSound::setPaused(bool paused, uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    PlayState& play = plays[playId];
    play.paused = paused;
    VXFmodCheck(channels[playId]->setPaused(paused || play.silent));
  }
}

void VXSound::setPitch(double pitch, uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    VXFmodCheck(channels[playId]->setPitch(static_cast<float>(pitch)));
  }
}

// getActive tells whether the filter is already on the channel, so it is added only once. The mix
// passes pre-wet 1, post-wet `amount` and dry 1 − amount; with amount 0.3 that is 30% filtered and
// 70% unfiltered.
void VXSound::setLowPassFilter(bool enabled, double amount, uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    PlayState& play = plays[playId];
    FMOD::Channel* channel = channels[playId];
    if (enabled) {
      if (!play.lowPassFilter) {
        // Without a backend system no filter can be made, so this play is skipped.
        if (!audio->system) continue;
        VXFmodCheck(audio->system->createDSPByType(FMOD_DSP_TYPE_LOWPASS_SIMPLE, &play.lowPassFilter));
        if (!play.lowPassFilter) continue;
      }
      bool active = false;
      VXFmodCheck(play.lowPassFilter->getActive(&active));
      if (!active) VXFmodCheck(channel->addDSP(FMOD_CHANNELCONTROL_DSP_TAIL, play.lowPassFilter));
      VXFmodCheck(play.lowPassFilter->setWetDryMix(1.0f, static_cast<float>(amount),
                                                   static_cast<float>(1.0 - amount)));
    } else if (play.lowPassFilter) {
      bool active = false;
      VXFmodCheck(play.lowPassFilter->getActive(&active));
      if (active) VXFmodCheck(channel->removeDSP(play.lowPassFilter));
    }
  }
}

void VXSound::setVolume(double volume, uint32_t id) {
  // A refused volume leaves every play unchanged.
  if (audioVolumeRefused(volume, "volume for sound")) return;
  for (uint32_t playId : targetIds(id)) {
    plays[playId].volume = volume;
    // Recomputes the effective volume, which may lift or impose the silent hold.
    updateVolume(playId);
  }
}

void VXSound::updateVolume(uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    FMOD::Channel* channel = channels[playId];
    const float effective = effectiveVolume(playId);
    VXFmodCheck(channel->setVolume(effective));
    PlayState& play = plays[playId];
    play.silent = effective < kAudibleVolume;
    VXFmodCheck(channel->setPaused(play.paused || play.silent));
  }
}

void VXSound::setPriority(int32_t priority, uint32_t id) {
  // Stored for later plays even when `id` names just one play.
  this->priority = priority;
  for (uint32_t playId : targetIds(id)) VXFmodCheck(channels[playId]->setPriority(priority));
}

bool VXSound::isPlaying(uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    bool playing = false;
    if (VXFmodCheck(channels[playId]->isPlaying(&playing)) && playing) return true;
  }
  return false;
}

bool VXSound::isPaused(uint32_t id) {
  for (uint32_t playId : targetIds(id)) {
    if (plays[playId].paused) return true;
  }
  return false;
}

// ---- VXSound2D ----

VXSound2D::VXSound2D(VXAudio* audio, const std::string& path, bool nonBlocking) : VXSound(audio) {
  this->path = path;
  if (!createSound(FMOD_2D, nonBlocking)) VXLog("Failed to load sound2D at path:%s", path.c_str());
}

float VXSound2D::effectiveVolume(uint32_t id) { return volumeWithCategory(audio->soundVolume, id); }

uint32_t VXSound2D::play(double volume, double pitch) {
  if (audioVolumeRefused(volume, "volume for sound")) return 0;
  // An inaudible one-shot effect is not started at all, and 0 is answered.
  if (!audio->system || effectWouldBeInaudible()) return 0;
  FMOD::Channel* channel = nullptr;
  // A failed start leaves the channel null, which playCommon reports.
  VXFmodCheck(audio->system->playSound(sound, nullptr, true, &channel));
  return playCommon(channel, volume, pitch);
}

// ---- VXSound3D ----

VXSound3D::VXSound3D(VXAudio* audio, const std::string& path, bool nonBlocking) : VXSound(audio) {
  this->path = path;
  if (!createSound(FMOD_3D, nonBlocking)) VXLog("Failed to load sound3D at path:%s", path.c_str());
}

VXSound3D::~VXSound3D() { positions.clear(); }

void VXSound3D::forgetChannel(uint32_t id) {
  VXSound::forgetChannel(id);
  positions.erase(id);
}

float VXSound3D::effectiveVolume(uint32_t id) { return volumeWithCategory(audio->soundVolume, id); }

uint32_t VXSound3D::play(const glm::dvec3& position, double volume, double pitch) {
  if (audioPositionRefused(position, "position for sound") || audioVolumeRefused(volume, "volume for sound")) {
    return 0;
  }
  if (!audio->system || effectWouldBeInaudible()) return 0;
  FMOD::Channel* channel = nullptr;
  if (!VXFmodCheck(audio->system->playSound(sound, nullptr, true, &channel))) return 0;
  const FMOD_VECTOR at = audio->backendPosition(position);
  VXFmodCheck(channel->set3DAttributes(&at, nullptr));
  const uint32_t id = playCommon(channel, 2.0 * volume, pitch);
  // The position is recorded only for a play that got an id, so `positions` keys match `channels`.
  if (id != 0) positions[id] = position;
  return id;
}

void VXSound3D::setPos(const glm::dvec3& position) {
  if (audioPositionRefused(position, "position for sound")) return;
  if (effectWouldBeInaudible()) return;
  // Every recorded play is moved and its stored position updated.
  for (auto& [id, stored] : positions) {
    if (id == 0) continue;
    stored = position;
    const FMOD_VECTOR at = audio->backendPosition(position);
    channels[id]->set3DAttributes(&at, nullptr);
  }
}

// ---- VXSong ----

VXSong::VXSong(VXAudio* audio, const std::string& path, bool nonBlocking) : VXSound(audio) {
  this->path = path;
  createSound(FMOD_CREATESTREAM | FMOD_2D, nonBlocking);
}

float VXSong::effectiveVolume(uint32_t id) { return volumeWithCategory(audio->musicVolume, id); }

void VXSong::play(double volume) {
  if (audioVolumeRefused(volume, "volume for song")) return;
  // A song that is fading out may be started again; one that plays normally is left alone.
  if (isPlaying(0) && !fadingOut) return;
  bool otherCurrent = false;
  for (auto& [songPath, song] : audio->songs) {
    if (song.get() == this) continue;
    // Every other song that plays or is paused is faded out, and this one is queued on the audio
    // system with its volume instead of starting now.
    if (song->isPlaying(0) || song->isPaused(0)) {
      song->fadeOut();
      otherCurrent = true;
    }
  }
  if (otherCurrent) {
    audio->queuedSong = this;
    audio->queuedSongVolume = volume;
    audio->hasQueuedSong = true;
    return;
  }
  playNow(volume);
}

void VXSong::playNow(double volume) {
  // Stops any earlier play first, so the song runs on only one channel.
  stop(0);
  fadingOut = false;
  if (!audio->system) return;
  FMOD::Channel* channel = nullptr;
  VXFmodCheck(audio->system->playSound(sound, nullptr, true, &channel));
  playCommon(channel, volume, 1.0);
}

void VXSong::fadeOut() {
  if (fadingOut) return;
  // When music cannot be heard anyway, the plays are stopped at once without a fade.
  if (audio->musicVolume * audio->overallVolume < kAudibleVolume) {
    stop(0);
    return;
  }
  for (uint32_t id : targetIds(0)) {
    if (!isPlaying(id)) continue;
    // fadingOut is set only when some play is actually playing.
    fadingOut = true;
    FMOD::Channel* channel = channels[id];
    unsigned long long clock = 0;
    channel->getDSPClock(nullptr, &clock);
    channel->addFadePoint(clock, 1.0f);
    channel->addFadePoint(clock + kSongFadeTicks, 0.0f);
    // From the current mixer clock the volume falls from 1 to 0 over kSongFadeTicks. The delay
    // with stop set ends the channel at the fade's end, and the end callback then forgets the
    // play.
    channel->setDelay(clock, clock + kSongFadeTicks, true);
  }
}
