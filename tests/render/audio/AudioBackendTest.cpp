// The audio backend on the virtual clock: what the mixer makes of channels (resampling, volume
// ramps, fades, delays, 3-D gains, the low-pass), when channel ends are reported, which play a
// full system gives up, non-blocking opening; and one run through SDL's disk driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/audio/AudioEngine.h"
#include "render/audio/AudioTestSupport.h"

namespace {

using audio_test::channelOf;
using audio_test::levelAt;
using audio_test::rms;
using audio_test::sine;
using audio_test::VirtualSystem;
using audio_test::wavBytes;
using audio_test::writeTempFile;

// A float WAV file of `frames` frames of the constant `value` (mono).
std::string constantFile(float value, int rate, size_t frames) {
  return writeTempFile("constant.wav", wavBytes(rate, 1, 32, std::vector<float>(frames, value)));
}

// Counts the ends reported to a channel whose user data is an EndRecord.
struct EndRecord {
  int ends = 0;
  bool userDataSeen = false;
};
FMOD_RESULT countEnd(FMOD_CHANNELCONTROL* control, FMOD_CHANNELCONTROL_TYPE type,
                     FMOD_CHANNELCONTROL_CALLBACK_TYPE callback, void*, void*) {
  EXPECT_EQ(type, FMOD_CHANNELCONTROL_CHANNEL);
  if (callback != FMOD_CHANNELCONTROL_CALLBACK_END) return FMOD_OK;
  void* data = nullptr;
  EXPECT_EQ(reinterpret_cast<FMOD::ChannelControl*>(control)->getUserData(&data), FMOD_OK);
  auto* record = static_cast<EndRecord*>(data);
  record->ends++;
  record->userDataSeen = true;
  return FMOD_OK;
}
void watchEnds(FMOD::Channel* channel, EndRecord& record) {
  ASSERT_EQ(channel->setUserData(&record), FMOD_OK);
  ASSERT_EQ(channel->setCallback(&countEnd), FMOD_OK);
}

bool playing(FMOD::Channel* channel) {
  bool result = false;
  EXPECT_EQ(channel->isPlaying(&result), FMOD_OK);
  return result;
}

TEST(AudioBackendTest, SamplesAtTheMixRatePassUnchangedAndOthersAreResampled) {
  VirtualSystem system;
  // At 48000 Hz and pitch 1 every output frame is the sample times the volume, in both channels.
  const std::vector<float> samples = sine(1234.0, 48000, 4800, 0.8f);
  FMOD::Channel* exact = system.play(system.sound(writeTempFile("exact.wav", wavBytes(48000, 1, 32, samples))));
  ASSERT_EQ(exact->setVolume(0.5f), FMOD_OK);
  const std::vector<float> out = system.mix(4800);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(out[2 * i], samples[i] * 0.5f) << i;
    ASSERT_EQ(out[2 * i + 1], samples[i] * 0.5f) << i;
  }
  ASSERT_EQ(exact->stop(), FMOD_OK);

  // A 1000 Hz tone at 22050 Hz stays 1000 Hz; pitch scales frequency and shortens the play.
  FMOD::Sound* tone = system.sound(writeTempFile("tone.wav", wavBytes(22050, 1, 16, sine(1000.0, 22050, 11025, 0.5f))));
  for (float pitch : {1.0f, 0.5f, 2.0f}) {
    FMOD::Channel* channel = system.play(tone, true);
    ASSERT_EQ(channel->setPitch(pitch), FMOD_OK);
    ASSERT_EQ(channel->setPaused(false), FMOD_OK);
    const size_t expectedFrames = static_cast<size_t>(std::lround(24000 / pitch));
    const std::vector<float> left = channelOf(system.mix(expectedFrames - 2), 0);
    EXPECT_NEAR(audio_test::zeroCrossingFrequency(left, 48000), 1000.0 * pitch, 5.0 * pitch);
    EXPECT_NEAR(rms(left, 0, left.size()), 0.5 / std::sqrt(2.0), 0.01) << "pitch " << pitch;
    EXPECT_TRUE(playing(channel)) << "pitch " << pitch;
    system.mix(4);
    EXPECT_FALSE(playing(channel)) << "pitch " << pitch;
    ASSERT_EQ(system->update(), FMOD_OK);
  }
}

TEST(AudioBackendTest, EndsAreReportedOnceInUpdateOrAtOnceByStop) {
  VirtualSystem system;
  FMOD::Sound* sound = system.sound(constantFile(0.25f, 48000, 4800));

  // Ending by itself: reported by the next update, not by the mix, and only once.
  EndRecord ended;
  FMOD::Channel* channel = system.play(sound);
  watchEnds(channel, ended);
  system.mix(4799);
  EXPECT_TRUE(playing(channel));
  system.mix(2);
  EXPECT_FALSE(playing(channel));
  EXPECT_EQ(ended.ends, 0);
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(ended.ends, 1);
  EXPECT_TRUE(ended.userDataSeen);
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(ended.ends, 1);
  bool state = true;
  EXPECT_EQ(channel->isPlaying(&state), FMOD_ERR_INVALID_HANDLE);

  // Stopped: reported inside stop; the update after reports nothing.
  EndRecord stopped;
  channel = system.play(sound);
  watchEnds(channel, stopped);
  system.mix(100);
  ASSERT_EQ(channel->stop(), FMOD_OK);
  EXPECT_EQ(stopped.ends, 1);
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(stopped.ends, 1);
  EXPECT_EQ(channel->stop(), FMOD_ERR_INVALID_HANDLE);

  // Stopped after it ended but before the update: reported once, by stop.
  EndRecord late;
  channel = system.play(sound);
  watchEnds(channel, late);
  system.mix(6000);
  ASSERT_EQ(channel->stop(), FMOD_OK);
  EXPECT_EQ(late.ends, 1);
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(late.ends, 1);
}

TEST(AudioBackendTest, FadePointsAndDelaysRunOnTheSampleClock) {
  VirtualSystem system;
  FMOD::Sound* loop = system.sound(constantFile(0.5f, 48000, 1000), FMOD_2D | FMOD_LOOP_NORMAL);
  system.mix(333);  // the clock is not at zero

  // Full volume to silence over 48000 ticks, then the delay stops the channel.
  FMOD::Channel* channel = system.play(loop);
  EndRecord record;
  watchEnds(channel, record);
  unsigned long long clock = 0;
  ASSERT_EQ(channel->getDSPClock(nullptr, &clock), FMOD_OK);
  EXPECT_EQ(clock, 333u);
  ASSERT_EQ(channel->addFadePoint(clock, 1.0f), FMOD_OK);
  ASSERT_EQ(channel->addFadePoint(clock + 48000, 0.0f), FMOD_OK);
  ASSERT_EQ(channel->setDelay(clock, clock + 48000, true), FMOD_OK);
  const std::vector<float> first = channelOf(system.mix(24000), 0);
  EXPECT_NEAR(first[0], 0.5, 1e-6);
  EXPECT_NEAR(first[12000], 0.5 * 0.75, 1e-4);
  EXPECT_NEAR(first[23999], 0.5 * (1.0 - 23999.0 / 48000), 1e-4);
  const std::vector<float> second = channelOf(system.mix(23999), 0);
  EXPECT_NEAR(second.back(), 0.5 * 2.0 / 48000, 1e-6);
  EXPECT_TRUE(playing(channel));
  system.mix(1);
  EXPECT_FALSE(playing(channel));
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(record.ends, 1);

  // A delayed start: silent, holding its place, until the start tick.
  std::vector<float> ramp(200);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.001f * (i + 1);
  FMOD::Sound* rampSound = system.sound(writeTempFile("ramp.wav", wavBytes(48000, 1, 32, ramp)));
  channel = system.play(rampSound);
  ASSERT_EQ(channel->getDSPClock(&clock, nullptr), FMOD_OK);
  ASSERT_EQ(channel->setDelay(clock + 100, 0, true), FMOD_OK);
  const std::vector<float> delayed = channelOf(system.mix(150), 0);
  EXPECT_EQ(delayed[99], 0.0f);
  EXPECT_EQ(delayed[100], ramp[0]);
  EXPECT_EQ(delayed[149], ramp[49]);

  // A delay that ends without stopping pauses the channel there.
  channel = system.play(loop);
  ASSERT_EQ(channel->getDSPClock(&clock, nullptr), FMOD_OK);
  ASSERT_EQ(channel->setDelay(0, clock + 10, false), FMOD_OK);
  system.mix(20);
  bool paused = false;
  ASSERT_EQ(channel->getPaused(&paused), FMOD_OK);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(playing(channel));
}

TEST(AudioBackendTest, VolumeChangesRampWithoutAJump) {
  VirtualSystem system;
  FMOD::Channel* channel = system.play(system.sound(constantFile(0.5f, 48000, 1000), FMOD_2D | FMOD_LOOP_NORMAL));
  EXPECT_EQ(channelOf(system.mix(256), 0)[0], 0.5f);  // the first mix starts at the volume
  ASSERT_EQ(channel->setVolume(0.5f), FMOD_OK);
  const std::vector<float> left = channelOf(system.mix(256), 0);
  EXPECT_NEAR(left[0], 0.5, 0.005);
  for (size_t i = 1; i < 128; ++i) {
    EXPECT_LT(left[i], left[i - 1]) << i;
    EXPECT_LT(left[i - 1] - left[i], 0.005) << i;
  }
  EXPECT_EQ(left[128], 0.25f);
  EXPECT_EQ(left[255], 0.25f);

  EXPECT_EQ(channel->setVolume(NAN), FMOD_ERR_INVALID_FLOAT);
  EXPECT_EQ(channel->setPitch(-1.0f), FMOD_ERR_INVALID_PARAM);
}

TEST(AudioBackendTest, ThreeDChannelsAreAttenuatedAndPannedAgainstTheListener) {
  const std::string constant = constantFile(0.5f, 48000, 1000);
  const FMOD_VECTOR listener{0, 0, 0};
  const FMOD_VECTOR up{0, 1, 0};
  const FMOD_VECTOR forward{0, 0, 1};
  struct Case {
    FMOD_INITFLAGS flags;
    FMOD_VECTOR position;
    float left;
    float right;
  };
  // Inverse roll-off from distance 1 to 10000; the side that "right" is depends on handedness.
  const Case cases[] = {
      {FMOD_INIT_3D_RIGHTHANDED, {0, 0, 0}, 1.0f, 1.0f},
      {FMOD_INIT_3D_RIGHTHANDED, {0, 0, 0.5f}, 1.0f, 1.0f},
      {FMOD_INIT_3D_RIGHTHANDED, {0, 0, 2}, 0.5f, 0.5f},
      {FMOD_INIT_3D_RIGHTHANDED, {0, 0, -10}, 0.1f, 0.1f},
      {FMOD_INIT_3D_RIGHTHANDED, {0, 20000, 0}, 1e-4f, 1e-4f},
      {FMOD_INIT_3D_RIGHTHANDED, {5, 0, 0}, 0.2f, 0.0f},
      {FMOD_INIT_3D_RIGHTHANDED, {-5, 0, 0}, 0.0f, 0.2f},
      {FMOD_INIT_NORMAL, {5, 0, 0}, 0.0f, 0.2f},
      {FMOD_INIT_NORMAL, {-5, 0, 0}, 0.2f, 0.0f},
  };
  for (const Case& c : cases) {
    VirtualSystem system(c.flags);
    ASSERT_EQ(system->set3DListenerAttributes(0, &listener, nullptr, &forward, &up), FMOD_OK);
    FMOD::Channel* channel = system.play(system.sound(constant, FMOD_3D | FMOD_LOOP_NORMAL), true);
    ASSERT_EQ(channel->set3DAttributes(&c.position, nullptr), FMOD_OK);
    ASSERT_EQ(channel->setPaused(false), FMOD_OK);
    const std::vector<float> out = system.mix(64);
    const std::string where = std::to_string(c.position.x) + "," + std::to_string(c.position.y) + "," +
                              std::to_string(c.position.z) + (c.flags ? " right-handed" : " left-handed");
    EXPECT_NEAR(out[0], 0.5f * c.left, 1e-6) << where;
    EXPECT_NEAR(out[1], 0.5f * c.right, 1e-6) << where;
  }

  // Moving the listener moves the sound between the speakers (ramped).
  VirtualSystem system;
  ASSERT_EQ(system->set3DListenerAttributes(0, &listener, nullptr, &forward, &up), FMOD_OK);
  FMOD::Channel* channel = system.play(system.sound(constant, FMOD_3D | FMOD_LOOP_NORMAL));
  const FMOD_VECTOR ahead{0, 0, 1};
  ASSERT_EQ(channel->set3DAttributes(&ahead, nullptr), FMOD_OK);
  system.mix(16);
  // Right-handed, facing +z with +y up, the listener's right is -x: the sound is now there.
  const FMOD_VECTOR moved{2, 0, 1};
  ASSERT_EQ(system->set3DListenerAttributes(0, &moved, nullptr, nullptr, nullptr), FMOD_OK);
  const std::vector<float> out = system.mix(256);
  EXPECT_NEAR(out[2 * 200], 0.0f, 1e-6);
  EXPECT_NEAR(out[2 * 200 + 1], 0.25f, 1e-6);
  FMOD_VECTOR kept{};
  ASSERT_EQ(system->get3DListenerAttributes(0, nullptr, nullptr, &kept, nullptr), FMOD_OK);
  EXPECT_EQ(kept.z, 1.0f) << "forward was left out, so it stays";

  // 2-D channels have no position.
  FMOD::Channel* flat = system.play(system.sound(constant));
  EXPECT_EQ(flat->set3DAttributes(&ahead, nullptr), FMOD_ERR_NEEDS3D);
}

TEST(AudioBackendTest, LowPassTakesTheHighTonesAndKeepsTheDryPart) {
  VirtualSystem system;
  FMOD::Sound* high = system.sound(writeTempFile("high.wav", wavBytes(48000, 1, 32, sine(12000.0, 48000, 48000, 0.5f))));
  FMOD::Sound* low = system.sound(writeTempFile("low.wav", wavBytes(48000, 1, 32, sine(200.0, 48000, 48000, 0.5f))));
  // Level of 0.5 s of the sound (after a settling block), through a filter with the mix given.
  auto level = [&](FMOD::Sound* sound, const float* mix) {
    FMOD::Channel* channel = system.play(sound);
    FMOD::DSP* dsp = nullptr;
    if (mix) {
      EXPECT_EQ(system->createDSPByType(FMOD_DSP_TYPE_LOWPASS_SIMPLE, &dsp), FMOD_OK);
      EXPECT_EQ(dsp->setWetDryMix(mix[0], mix[1], mix[2]), FMOD_OK);
      EXPECT_EQ(channel->addDSP(FMOD_CHANNELCONTROL_DSP_TAIL, dsp), FMOD_OK);
    }
    system.mix(1024);
    const std::vector<float> left = channelOf(system.mix(24000), 0);
    channel->stop();
    if (dsp) dsp->release();
    return rms(left, 0, left.size());
  };
  const float wet[] = {1.0f, 1.0f, 0.0f};
  const float dry[] = {1.0f, 0.0f, 1.0f};
  const double highPlain = level(high, nullptr);
  const double lowPlain = level(low, nullptr);
  EXPECT_LT(level(high, wet), 0.5 * highPlain);
  EXPECT_GT(level(low, wet), 0.95 * lowPlain);
  EXPECT_NEAR(level(high, dry), highPlain, 1e-6);

  // Active while on a channel; a DSP is on one channel at a time.
  FMOD::DSP* dsp = nullptr;
  ASSERT_EQ(system->createDSPByType(FMOD_DSP_TYPE_LOWPASS_SIMPLE, &dsp), FMOD_OK);
  FMOD::Channel* a = system.play(low);
  FMOD::Channel* b = system.play(low);
  bool active = true;
  ASSERT_EQ(dsp->getActive(&active), FMOD_OK);
  EXPECT_FALSE(active);
  EXPECT_EQ(a->removeDSP(dsp), FMOD_ERR_DSP_NOTFOUND);
  ASSERT_EQ(a->addDSP(FMOD_CHANNELCONTROL_DSP_TAIL, dsp), FMOD_OK);
  ASSERT_EQ(dsp->getActive(&active), FMOD_OK);
  EXPECT_TRUE(active);
  EXPECT_EQ(b->addDSP(FMOD_CHANNELCONTROL_DSP_TAIL, dsp), FMOD_ERR_DSP_INUSE);
  ASSERT_EQ(a->removeDSP(dsp), FMOD_OK);
  ASSERT_EQ(dsp->getActive(&active), FMOD_OK);
  EXPECT_FALSE(active);
  // An ended channel leaves its DSP inactive, ready for another.
  ASSERT_EQ(b->addDSP(FMOD_CHANNELCONTROL_DSP_TAIL, dsp), FMOD_OK);
  ASSERT_EQ(b->stop(), FMOD_OK);
  ASSERT_EQ(dsp->getActive(&active), FMOD_OK);
  EXPECT_FALSE(active);
  FMOD::DSP* other = nullptr;
  EXPECT_EQ(system->createDSPByType(FMOD_DSP_TYPE_UNKNOWN, &other), FMOD_ERR_PLUGIN_MISSING);
}

TEST(AudioBackendTest, AFullSystemGivesUpItsLeastImportantPlay) {
  VirtualSystem system;
  FMOD::Sound* loop = system.sound(constantFile(0.01f, 48000, 1000), FMOD_2D | FMOD_LOOP_NORMAL);
  std::vector<FMOD::Channel*> channels;
  std::vector<EndRecord> records(64);
  for (int i = 0; i < 64; ++i) {
    channels.push_back(system.play(loop));
    watchEnds(channels.back(), records[i]);
  }
  system.mix(64);
  // Among equal priorities the quietest goes; a more important one is kept even when quieter.
  ASSERT_EQ(channels[10]->setVolume(0.5f), FMOD_OK);
  ASSERT_EQ(channels[20]->setVolume(0.2f), FMOD_OK);
  ASSERT_EQ(channels[30]->setVolume(0.1f), FMOD_OK);
  ASSERT_EQ(channels[40]->setVolume(0.0f), FMOD_OK);
  ASSERT_EQ(channels[40]->setPriority(10), FMOD_OK);
  for (FMOD::Channel* channel : channels) {
    if (channel != channels[10] && channel != channels[20] && channel != channels[30] && channel != channels[40]) {
      ASSERT_EQ(channel->setPriority(5), FMOD_OK);
    }
  }
  system.mix(256);
  FMOD::Channel* extra = system.play(loop);
  ASSERT_NE(extra, nullptr);
  int count = 0;
  ASSERT_EQ(system->getChannelsPlaying(&count, nullptr), FMOD_OK);
  EXPECT_EQ(count, 64);
  EXPECT_FALSE(playing(channels[30]));
  EXPECT_EQ(records[30].ends, 0);
  ASSERT_EQ(system->update(), FMOD_OK);
  EXPECT_EQ(records[30].ends, 1);

  // Priority 0 everywhere: nothing may be taken.
  for (FMOD::Channel* channel : {channels[10], channels[20], channels[40], extra}) {
    ASSERT_EQ(channel->setPriority(0), FMOD_OK);
  }
  FMOD::Channel* refused = nullptr;
  EXPECT_EQ(system->playSound(loop, nullptr, false, &refused), FMOD_ERR_CHANNEL_ALLOC);
  EXPECT_EQ(refused, nullptr);
}

// Waits (up to 10 s) until the sound is no longer opening; the open state's result.
FMOD_RESULT waitWhileOpening(FMOD::Sound* sound, FMOD_OPENSTATE& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  FMOD_RESULT result;
  while ((result = sound->getOpenState(&state, nullptr, nullptr, nullptr)) == FMOD_OK &&
         state == FMOD_OPENSTATE_LOADING && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return result;
}

TEST(AudioBackendTest, NonBlockingOpensOnTheWorkerAndIsNotReadyBefore) {
  VirtualSystem system;
  const std::string path = writeTempFile("later.wav", wavBytes(48000, 1, 16, sine(440.0, 48000, 4800, 0.5f)));
  FMOD::Sound* sound = system.sound(path, FMOD_2D | FMOD_NONBLOCKING);
  FMOD_OPENSTATE state = FMOD_OPENSTATE_LOADING;
  EXPECT_EQ(waitWhileOpening(sound, state), FMOD_OK);
  EXPECT_EQ(state, FMOD_OPENSTATE_READY);
  FMOD::Channel* channel = nullptr;
  EXPECT_EQ(system->playSound(sound, nullptr, false, &channel), FMOD_OK);
  EXPECT_GT(rms(channelOf(system.mix(2400), 0), 0, 2400), 0.3);

  // While the worker still has it, a play is refused as not ready. (The worker is quick; the
  // state it has while opening is set here.)
  auto& opening = static_cast<audio_detail::SoundImpl&>(*sound);
  {
    std::lock_guard lock(opening.system->mutex);
    opening.data->state = FMOD_OPENSTATE_LOADING;
  }
  channel = nullptr;
  EXPECT_EQ(system->playSound(sound, nullptr, false, &channel), FMOD_ERR_NOTREADY);
  EXPECT_EQ(channel, nullptr);
  {
    std::lock_guard lock(opening.system->mutex);
    opening.data->state = FMOD_OPENSTATE_READY;
  }

  // A file that cannot be opened: the open state carries the failure, and so does every play.
  FMOD::Sound* missing = system.sound(path + ".missing", FMOD_2D | FMOD_NONBLOCKING);
  EXPECT_EQ(waitWhileOpening(missing, state), FMOD_ERR_FILE_NOTFOUND);
  EXPECT_EQ(state, FMOD_OPENSTATE_ERROR);
  EXPECT_EQ(system->playSound(missing, nullptr, false, &channel), FMOD_ERR_FILE_NOTFOUND);

  // Blocking opens report at once; a FIFO is never read.
  FMOD::Sound* none = nullptr;
  EXPECT_EQ(system->createSound((path + ".missing").c_str(), FMOD_2D, nullptr, &none), FMOD_ERR_FILE_NOTFOUND);
  EXPECT_EQ(none, nullptr);
  const std::string pipe = pelmora_test::makeTempDir("pelmora-audio-pipe") + "/pipe.wav";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(system->createSound(pipe.c_str(), FMOD_2D, nullptr, &none), FMOD_ERR_FILE_BAD);
}

TEST(AudioBackendTest, StreamsDecodeWhilePlayingAndLoopWhenAsked) {
  VirtualSystem system;
  const std::string song = getResourcePath("sounds/music/dawn.ogg");
  FMOD::Channel* once = system.play(system.sound(song, FMOD_2D | FMOD_CREATESTREAM));
  FMOD::Channel* looping = system.play(system.sound(song, FMOD_2D | FMOD_CREATESTREAM | FMOD_LOOP_NORMAL));
  ASSERT_EQ(looping->setVolume(0.0f), FMOD_OK);
  const std::vector<float> start = channelOf(system.mix(48000), 0);
  // The chord's 220 Hz, at the mixer's rate after resampling from 44100 Hz.
  EXPECT_GT(levelAt(std::vector<float>(start.begin() + 4800, start.end()), 220.0, 48000), 0.15);
  // 24 s at 44100 Hz make 24 s at 48000 Hz.
  system.mix(48000 * 23 - 4800);
  EXPECT_TRUE(playing(once));
  system.mix(9600);
  EXPECT_FALSE(playing(once));
  EXPECT_TRUE(playing(looping));
  system.mix(48000 * 2);
  EXPECT_TRUE(playing(looping));

  FMOD::Sound* sound = nullptr;
  const std::string notOgg = writeTempFile("fake.ogg", "OggS and then nothing of use");
  EXPECT_EQ(system->createSound(notOgg.c_str(), FMOD_2D | FMOD_CREATESTREAM, nullptr, &sound), FMOD_ERR_FORMAT);
}

TEST(AudioBackendTest, ModesAndReleasing) {
  VirtualSystem system;
  FMOD::Sound* sound = system.sound(constantFile(0.25f, 48000, 480));
  FMOD_MODE mode = 0;
  ASSERT_EQ(sound->getMode(&mode), FMOD_OK);
  EXPECT_EQ(mode, FMOD_2D);
  ASSERT_EQ(sound->setMode(FMOD_2D | FMOD_LOOP_NORMAL), FMOD_OK);
  FMOD::Channel* looping = system.play(sound);
  ASSERT_EQ(sound->setMode(FMOD_2D | FMOD_LOOP_OFF), FMOD_OK);
  FMOD::Channel* once = system.play(sound);
  system.mix(1000);
  EXPECT_TRUE(playing(looping)) << "a channel keeps the loop mode it started with";
  EXPECT_FALSE(playing(once));
  EXPECT_EQ(sound->setMode(FMOD_LOOP_OFF | FMOD_LOOP_NORMAL), FMOD_ERR_INVALID_PARAM);

  // Releasing a sound ends its channels at once, reported inside the release.
  EndRecord a;
  EndRecord b;
  watchEnds(looping, a);
  FMOD::Channel* second = system.play(sound);
  watchEnds(second, b);
  ASSERT_EQ(sound->release(), FMOD_OK);
  EXPECT_EQ(a.ends, 1);
  EXPECT_EQ(b.ends, 1);
  int count = -1;
  ASSERT_EQ(system->getChannelsPlaying(&count, nullptr), FMOD_OK);
  EXPECT_EQ(count, 0);

  // Before init nothing but the output and version answers.
  FMOD::System* fresh = nullptr;
  ASSERT_EQ(FMOD::System_Create(&fresh), FMOD_OK);
  FMOD::Sound* early = nullptr;
  EXPECT_EQ(fresh->createSound("x.wav", FMOD_2D, nullptr, &early), FMOD_ERR_UNINITIALIZED);
  EXPECT_EQ(fresh->update(), FMOD_ERR_UNINITIALIZED);
  unsigned int version = 0;
  EXPECT_EQ(fresh->getVersion(&version), FMOD_OK);
  EXPECT_EQ(version, FMOD_VERSION);
  EXPECT_EQ(fresh->mixOutput(nullptr, 10), FMOD_ERR_UNINITIALIZED);
  fresh->release();
}

TEST(AudioBackendTest, EveryResultHasItsOwnText) {
  std::set<std::string> texts;
  for (int r = 0; r < FMOD_RESULT_COUNT; ++r) {
    const std::string text = FMOD_ErrorString(static_cast<FMOD_RESULT>(r));
    EXPECT_FALSE(text.empty()) << r;
    EXPECT_NE(text, "Unknown result.") << r;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(FMOD_RESULT_COUNT));
}

TEST(AudioBackendTest, TheDiskDriverReceivesTheMix) {
  const std::string file = pelmora_test::makeTempDir("pelmora-audio-disk") + "/output.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  FMOD::System* system = nullptr;
  ASSERT_EQ(FMOD::System_Create(&system), FMOD_OK);
  ASSERT_EQ(system->init(64, FMOD_INIT_3D_RIGHTHANDED, nullptr), FMOD_OK);
  int rate = 0;
  ASSERT_EQ(system->getSoftwareFormat(&rate, nullptr, nullptr), FMOD_OK);
  EXPECT_EQ(rate, 48000);
  FMOD::Sound* tone = nullptr;
  const std::string path = writeTempFile("tone.wav", wavBytes(48000, 1, 16, sine(1000.0, 48000, 4800, 0.5f)));
  ASSERT_EQ(system->createSound(path.c_str(), FMOD_2D | FMOD_LOOP_NORMAL, nullptr, &tone), FMOD_OK);
  FMOD::Channel* channel = nullptr;
  ASSERT_EQ(system->playSound(tone, nullptr, false, &channel), FMOD_OK);
  // The device may write a few silent buffers before the tone starts (more so on a loaded
  // machine); the mix is judged from the tone's first sample on, once 4096 frames of it are there.
  std::vector<float> all;
  size_t first = 0;
  auto toneWritten = [&] {
    std::string bytes;
    if (!pelmora_test::readWholeFile(file, bytes)) return false;
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    all = channelOf(samples, 0);
    first = 0;
    while (first < all.size() && std::fabs(all[first]) < 1e-6f) ++first;
    return all.size() - first >= 4096u;
  };
  pelmora_test::waitUntil(toneWritten, std::chrono::seconds(10));
  ASSERT_EQ(system->release(), FMOD_OK);
  // Judged from the whole file as the closed device left it.
  ASSERT_TRUE(toneWritten());
  const std::vector<float> left(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  EXPECT_NEAR(audio_test::zeroCrossingFrequency(left, 48000), 1000.0, 5.0);
  EXPECT_NEAR(rms(left, 0, left.size()), 0.5 / std::sqrt(2.0), 0.02);
}

}  // namespace
