// The sound system as the main thread's scripts use it: a real main-thread Lua environment with
// "mainThread/audio", the audio object on the virtual clock, the project's generated sounds,
// and the calls the application and the world make (update, focus, listener, origin, rebuild).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/LuaTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/VXAudio.h"
#include "render/VXSound.h"
#include "render/audio/AudioDecoding.h"
#include "render/audio/AudioTestSupport.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

using audio_test::channelOf;
using audio_test::rms;

// The paths the scripts pass. The sound and song maps are keyed by these, not by the files they
// resolve to.
const char* const kChime = "sounds/chime.wav";
const char* const kHum = "sounds/hum.wav";
const char* const kDawn = "sounds/music/dawn.ogg";
const char* const kDusk = "sounds/music/dusk.ogg";

class VXAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = makeEnvironment();
    audio = std::make_unique<VXAudio>(environment.get(), nullptr, VXAudio::Output::VirtualClock);
    audio->registerLua();
    // Sets the globals audio (the script bridge) and vec3, which every test's Lua code uses.
    run("audio = vxrequire('mainThread/audio').bridge vec3 = vxrequire('common/vxm').vec3");
  }
  void TearDown() override {
    // audio goes first: it holds raw pointers to the mod manager and to a Lua environment, which
    // must outlive it.
    audio.reset();
    modManager.reset();
    environment.reset();
    rebuiltEnvironment.reset();
  }

  static std::unique_ptr<VXLuaEnvironment> makeEnvironment() {
    return std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
  }
  // Follows audio->luaEnvironment rather than environment, so after a rebuild run and eval reach
  // the new state.
  lua_State* L() const { return audio->luaEnvironment->state(); }
  void run(const std::string& code) { pelmora_test::run(L(), code); }
  std::string eval(const std::string& expression) { return pelmora_test::eval(L(), expression); }

  // Resource paths the mod manager replaces with files made in the test.
  void overrideResources(const std::map<std::string, std::string>& overrides) {
    // Uses the first environment's state, the one the mod manager is made in.
    lua_State* state = environment->state();
    lua_newtable(state);
    for (const auto& [from, to] : overrides) {
      lua_pushstring(state, to.c_str());
      lua_setfield(state, -2, from.c_str());
    }
    lua_setglobal(state, "testOverrides");
    // Replaces the 'common/modManager' module with one whose init sets no cmod library paths and
    // the overrides table. It is in place before the ModManager is constructed.
    run("package.loaded['common/modManager'] = { init = function(self)"
        " self.orderedCmodLibraryPaths = {} self.resourceOverrides = testOverrides end }");
    LuaRef nil(state);
    modManager = std::make_unique<ModManager>(environment.get(), nil, nil, nil, nil,
                                              std::vector<std::string>{});
    // From here on, the audio object resolves resource paths through this manager.
    audio->modManager = modManager.get();
  }

  // The same as VirtualSystem::mix, but on the audio object's own system.
  std::vector<float> mix(size_t frames) {
    std::vector<float> out(2 * frames);
    EXPECT_EQ(audio->system->mixOutput(out.data(), static_cast<unsigned>(frames)), FMOD_OK);
    return out;
  }
  template <class S>
  FMOD::Channel* channel(S* sound, uint32_t id) {
    auto it = sound->channels.find(id);
    return it == sound->channels.end() ? nullptr : it->second;
  }
  static bool paused(FMOD::Channel* channel) {
    bool value = false;
    EXPECT_EQ(channel->getPaused(&value), FMOD_OK);
    return value;
  }
  static float volume(FMOD::Channel* channel) {
    // The defaults (false, −1) are what a failed query leaves, next to the failed EXPECT.
    float value = -1.0f;
    EXPECT_EQ(channel->getVolume(&value), FMOD_OK);
    return value;
  }
  int channelsPlaying() {
    int count = -1;
    EXPECT_EQ(audio->system->getChannelsPlaying(&count, nullptr), FMOD_OK);
    return count;
  }

  // Made with the fixture, before SetUp runs, so it includes the lines logged while the audio
  // object starts up.
  audio_test::LogSince log;
  std::unique_ptr<VXLuaEnvironment> rebuiltEnvironment;
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<ModManager> modManager;
  std::unique_ptr<VXAudio> audio;
};

TEST_F(VXAudioTest, PlayIdsCountFromOneAndAreNeverReused) {
  EXPECT_TRUE(log.contains("Fmod version:1.0.0"));
  // stop(0) ends both earlier plays, yet the third play still gets id 3, not 1.
  run("s = audio:loadSound2D('sounds/chime.wav')"
      " ids = { s:play(1, 1), s:play(1, 1) } s:stop(0) ids[3] = s:play(1, 1)");
  EXPECT_EQ(eval("table.concat(ids, ' ')"), "1 2 3");
  VXSound2D* sound = audio->sounds2D.at(kChime).get();
  EXPECT_EQ(sound->channels.size(), 1u);
  EXPECT_EQ(channelsPlaying(), 1);
  // Numbers are required arguments; the optional flag may be left out.
  EXPECT_NE(pelmora_test::errorOf(L(), "s:play(1)").find("number expected"), std::string::npos);
  EXPECT_NE(pelmora_test::errorOf(L(), "audio:loadSound2D()").find("string expected"), std::string::npos);
}

TEST_F(VXAudioTest, QuietEffectsStartOnlyWhenSomethingWaitsForThem) {
  run("audio.soundVolume = 0 s = audio:loadSound2D('sounds/chime.wav')");
  // With sound volume 0 and nothing waiting for the end, play returns 0 and no channel starts.
  EXPECT_EQ(eval("s:play(1, 1)"), "0");
  EXPECT_EQ(channelsPlaying(), 0);

  // With a completion callback set, the play gets an id and a channel, held paused and marked
  // silent, so its end can still be reported.
  run("ended = nil s.completionCallback = function(id) ended = id end id = s:play(1, 1)");
  EXPECT_EQ(eval("id"), "1");
  VXSound2D* sound = audio->sounds2D.at(kChime).get();
  EXPECT_TRUE(sound->plays.at(1).silent);
  EXPECT_TRUE(paused(channel(sound, 1)));
  const std::vector<float> held = mix(4800);
  EXPECT_EQ(rms(held, 0, held.size()), 0.0);

  // Raised: heard from its first sample, exactly as the file has it.
  run("audio.soundVolume = 1");
  EXPECT_FALSE(paused(channel(sound, 1)));
  std::string bytes;
  ASSERT_TRUE(pelmora_test::readWholeFile(getResourcePath(kChime), bytes));
  audio_detail::PcmData chime;
  ASSERT_EQ(audio_detail::decodeWav(bytes, chime), FMOD_OK);
  // frames + 10 covers the whole file, so the play ends within this mix.
  const std::vector<float> out = mix(chime.frames + 10);
  // A nonzero first sample lets the comparison below show that the first frame wasn't skipped.
  EXPECT_NE(chime.samples[0], 0.0f);
  // The mix's left channel is compared with the file sample by sample, so the held play didn't
  // advance during the silent mix above.
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(out[2 * i], chime.samples[i]) << i;
  audio->update();
  // The end is reported by update, with the play's id, and the play's channel entry is removed.
  EXPECT_EQ(eval("ended"), "1");
  EXPECT_TRUE(sound->channels.empty());

  // A looping effect waits too.
  run("audio.soundVolume = 0 s.completionCallback = nil s:setLooping(true)");
  // No callback now, but a looping play still gets an id, 2, instead of 0.
  EXPECT_EQ(eval("s:play(1, 1)"), "2");
}

TEST_F(VXAudioTest, ThreeDPlaysRecordTwiceTheirVolumeAndSetVolumeHalvesTheOutput) {
  // The origin, the listener and the play all share one point.
  audio->setOrigin({0.5, 0.0, 0.0});
  audio->setListener({0.5, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0});
  run("audio.soundVolume = 0.8 audio.overallVolume = 0.5"
      " s = audio:loadSound3D('sounds/hum.wav') s:setLooping(true)"
      " id = s:play(vec3(0.5, 0, 0), 0.5, 1)");
  VXSound3D* sound = audio->sounds3D.at(kHum).get();
  EXPECT_EQ(sound->plays.at(1).volume, 1.0);
  // Stored 1.0 × sound volume 0.8 × overall volume 0.5 = 0.4.
  EXPECT_FLOAT_EQ(volume(channel(sound, 1)), 1.0f * 0.8f * 0.5f);
  const std::vector<float> before = channelOf(mix(22050), 0);
  run("s:setVolume(0.5, id)");
  EXPECT_EQ(sound->plays.at(1).volume, 0.5);
  const std::vector<float> after = channelOf(mix(22050), 0);
  // Frames 1000 to 21000 of each half second are compared. setVolume(0.5) stores half the earlier
  // 1.0, and the output halves within 1%.
  EXPECT_NEAR(rms(after, 1000, 20000) / rms(before, 1000, 20000), 0.5, 0.005);
}

TEST_F(VXAudioTest, PriorityAppliesToLaterPlaysAndLowPassFiltersAreMadeOnce) {
  // A 12 kHz sine at 48 kHz has exactly 4 samples per cycle, so every block of 9600 frames has the
  // same RMS and plain can be compared across mixes.
  const std::string high = audio_test::writeTempFile(
      "high.wav", audio_test::wavBytes(48000, 1, 32, audio_test::sine(12000.0, 48000, 48000, 0.5f)));
  overrideResources({{"sounds/high.wav", high}});
  // With id 0, setPriority sets the sound's priority, which a play started afterwards takes.
  run("s = audio:loadSound2D('sounds/high.wav') s:setLooping(true) s:setPriority(64, 0) id = s:play(1, 1)");
  VXSound2D* sound = audio->sounds2D.at("sounds/high.wav").get();
  int priority = 0;
  ASSERT_EQ(channel(sound, 1)->getPriority(&priority), FMOD_OK);
  EXPECT_EQ(priority, 64);
  // With a play id, both that channel's priority and the sound's stored priority change.
  run("s:setPriority(200, id)");
  ASSERT_EQ(channel(sound, 1)->getPriority(&priority), FMOD_OK);
  EXPECT_EQ(priority, 200);
  EXPECT_EQ(sound->priority, 200);

  const double plain = rms(channelOf(mix(9600), 0), 0, 9600);
  run("s:setLowPassFilter(false, 0, id)");
  // Disabling before any filter exists makes none.
  EXPECT_EQ(sound->plays.at(1).lowPassFilter, nullptr);
  run("s:setLowPassFilter(true, 0.5, id)");
  FMOD::DSP* filter = sound->plays.at(1).lowPassFilter;
  ASSERT_NE(filter, nullptr);
  run("s:setLowPassFilter(true, 1.0, id)");
  // Enabling again with another amount reuses the same DSP rather than adding one.
  EXPECT_EQ(sound->plays.at(1).lowPassFilter, filter);
  float prewet = 0, postwet = 0, dry = -1;
  ASSERT_EQ(filter->getWetDryMix(&prewet, &postwet, &dry), FMOD_OK);
  EXPECT_EQ(prewet, 1.0f);
  EXPECT_EQ(postwet, 1.0f);
  EXPECT_EQ(dry, 0.0f);
  // These frames are discarded, so the measured block starts 1024 frames after the filter was set.
  mix(1024);
  const double filtered = rms(channelOf(mix(9600), 0), 0, 9600);
  EXPECT_LT(filtered, 0.5 * plain);
  run("s:setLowPassFilter(false, 0, id)");
  bool active = true;
  // Disabling deactivates the kept filter instead of removing it, and the output returns to the
  // unfiltered level.
  ASSERT_EQ(filter->getActive(&active), FMOD_OK);
  EXPECT_FALSE(active);
  EXPECT_NEAR(rms(channelOf(mix(9600), 0), 0, 9600), plain, 1e-4);

  // A forgotten play takes its state and filter with it.
  run("s:setLowPassFilter(true, 0.5, id) s:stop(id)");
  EXPECT_TRUE(sound->plays.empty());
}

TEST_F(VXAudioTest, ASongAskedForWhileAnotherPlaysWaitsForItsFade) {
  run("a = audio:loadSong('sounds/music/dusk.ogg') b = audio:loadSong('sounds/music/dawn.ogg')"
      " aEnded = {} a.completionCallback = function(id) aEnded[#aEnded + 1] = id end"
      " a:play(0.8)");
  VXSong* a = audio->songs.at(kDusk).get();
  VXSong* b = audio->songs.at(kDawn).get();
  EXPECT_TRUE(a->isPlaying(0));
  // Frames 12000 to 48000 of the left channel in the first second, past the song's start.
  const double full = rms(channelOf(mix(48000), 0), 12000, 36000);
  ASSERT_GT(full, 0.05);

  run("b:play(0.6)");
  EXPECT_TRUE(a->fadingOut);
  EXPECT_FALSE(b->isPlaying(0));
  EXPECT_TRUE(audio->hasQueuedSong);
  // b waits in the audio object's single queue slot, with the volume it asked for.
  EXPECT_EQ(audio->queuedSong, b);
  EXPECT_EQ(audio->queuedSongVolume, 0.6);
  // Both qualify: the smaller path in byte order.
  EXPECT_EQ(eval("audio:getQueuedOrPlayingSong()"), kDawn);

  // Half way through the fade A is at half its level.
  const std::vector<float> middle = channelOf(mix(441000), 0);
  // The fade began at b:play, after the first 48000 frames. This window covers fade frames 417000
  // to 441000, centred on 429000, and the linear formula leaves A at 1 − 429000 / kSongFadeTicks
  // of its full level.
  EXPECT_NEAR(rms(middle, 441000 - 24000, 24000) / full, 1.0 - 429000.0 / kSongFadeTicks, 0.02);
  // An update in the middle of the fade starts nothing; b waits for A to stop.
  audio->update();
  EXPECT_FALSE(b->isPlaying(0));
  // Together with the mix above, this reaches 882000 frames after the fade began: one frame short,
  // A still plays, and one more frame stops it.
  mix(441000 - 1);
  EXPECT_TRUE(a->isPlaying(0));
  mix(1);
  EXPECT_FALSE(a->isPlaying(0));
  // A's completion callback isn't run by the mix; it waits for update.
  EXPECT_EQ(eval("#aEnded"), "0");

  audio->update();
  EXPECT_TRUE(b->isPlaying(0));
  EXPECT_FALSE(audio->hasQueuedSong);
  // b's channel is play 1, at the queued 0.6 times music volume 1.
  EXPECT_FLOAT_EQ(volume(channel(b, 1)), 0.6f);
  EXPECT_EQ(eval("table.concat(aEnded, ' ')"), "1");
  EXPECT_EQ(eval("audio:getQueuedOrPlayingSong()"), kDawn);
  EXPECT_GT(rms(channelOf(mix(48000), 0), 12000, 36000), 0.05);
}

TEST_F(VXAudioTest, SongQueueCases) {
  run("a = audio:loadSong('sounds/music/dusk.ogg') b = audio:loadSong('sounds/music/dawn.ogg')"
      " aEnded = {} a.completionCallback = function(id) aEnded[#aEnded + 1] = id end");
  VXSong* a = audio->songs.at(kDusk).get();
  VXSong* b = audio->songs.at(kDawn).get();

  // Fading everything out while B waits: B never starts.
  run("a:play(1) b:play(1) audio:fadeOutAnyCurrentSong()");
  // The queue is emptied at the call itself, before the fade ends.
  EXPECT_FALSE(audio->hasQueuedSong);
  mix(kSongFadeTicks + 10);
  audio->update();
  EXPECT_FALSE(a->isPlaying(0));
  EXPECT_FALSE(b->isPlaying(0));
  EXPECT_EQ(eval("audio:getQueuedOrPlayingSong()"), "nil");

  // A asked for again while it fades: it starts over at once.
  run("aEnded = {} a:play(1) b:play(1)");
  // a:play(1) gave play 2, and b:play(1) started its fade and queued B; these 4800 frames are
  // mixed while A fades.
  mix(4800);
  run("a:play(0.7)");
  // Restarting ends play 2 at once and runs the callback during the call, not in update. The new
  // play is 3, not fading, at volume 0.7.
  EXPECT_EQ(eval("table.concat(aEnded, ' ')"), "2");
  EXPECT_FALSE(a->fadingOut);
  ASSERT_TRUE(a->isPlaying(3));
  EXPECT_FLOAT_EQ(volume(channel(a, 3)), 0.7f);

  // A paused song is stopped at once by the fade-out of everything.
  run("a:setPaused(true, 0) audio:fadeOutAnyCurrentSong()");
  EXPECT_FALSE(a->isPlaying(0));
  EXPECT_EQ(eval("table.concat(aEnded, ' ')"), "2 3");
  // Stopped, it is forgotten with its pause: no song is named any more.
  audio->update();
  EXPECT_EQ(eval("audio:getQueuedOrPlayingSong()"), "nil");

  // Without music volume a fade is pointless: A stops at once and B is queued.
  run("aEnded = {} audio.musicVolume = 0 a:play(1)");
  // Play 4 starts held paused, because music volume is 0.
  EXPECT_TRUE(a->isPlaying(0));
  EXPECT_TRUE(paused(channel(a, 4)));
  run("b:play(1)");
  // b stops A during the call instead of fading it, and the callback reports 4; b starts at the
  // next update.
  EXPECT_FALSE(a->isPlaying(0));
  EXPECT_EQ(eval("table.concat(aEnded, ' ')"), "4");
  EXPECT_TRUE(audio->hasQueuedSong);
  audio->update();
  EXPECT_TRUE(b->isPlaying(0));
}

TEST_F(VXAudioTest, VolumeChangesRefreshOnlyWhatTheyConcern) {
  run("e = audio:loadSound2D('sounds/chime.wav') e:setLooping(true) e1 = e:play(1, 1) e2 = e:play(1, 1)"
      " p = audio:loadSound3D('sounds/hum.wav') p:setLooping(true) p1 = p:play(vec3(0, 0, 0), 0.5, 1)"
      " m = audio:loadSong('sounds/music/dawn.ogg') m:play(1)");
  VXSound2D* effect = audio->sounds2D.at(kChime).get();
  VXSound3D* placed = audio->sounds3D.at(kHum).get();
  VXSong* song = audio->songs.at(kDawn).get();
  // A mark on each channel shows whether a refresh touched it.
  auto mark = [&] {
    for (FMOD::Channel* c : {channel(effect, 1), channel(placed, 1), channel(song, 1)}) {
      ASSERT_EQ(c->setVolume(0.123f), FMOD_OK);
    }
  };
  // Setting every channel to 0.123 marks it, and a refresh writes a computed volume over the mark.
  mark();
  // Setting 1 again, then 1 − 1e-16, which differs from 1 as a double but rounds to 1 as a float;
  // the effect and the song keep their marks.
  run("audio.overallVolume = 1 audio.overallVolume = 1 - 1e-16");
  EXPECT_EQ(volume(channel(effect, 1)), 0.123f);
  EXPECT_EQ(volume(channel(song, 1)), 0.123f);
  // Music volume reaches only the song: 1 × 0.5.
  run("audio.musicVolume = 0.5");
  EXPECT_EQ(volume(channel(effect, 1)), 0.123f);
  EXPECT_EQ(volume(channel(placed, 1)), 0.123f);
  EXPECT_FLOAT_EQ(volume(channel(song, 1)), 0.5f);
  mark();
  // Sound volume reaches both kinds of effect and leaves the song marked. The 3D play's stored
  // volume is 1.0, so it gets 0.5 as well.
  run("audio.soundVolume = 0.5");
  EXPECT_FLOAT_EQ(volume(channel(effect, 1)), 0.5f);
  EXPECT_FLOAT_EQ(volume(channel(placed, 1)), 0.5f);
  EXPECT_EQ(volume(channel(song, 1)), 0.123f);

  // Overall volume 0 holds every play; back at 1 all run again but what a script paused.
  run("e:setPaused(true, e2) audio.overallVolume = 0");
  for (FMOD::Channel* c : {channel(effect, 1), channel(effect, 2), channel(placed, 1), channel(song, 1)}) {
    EXPECT_TRUE(paused(c));
  }
  run("audio.overallVolume = 1");
  EXPECT_FALSE(paused(channel(effect, 1)));
  // e2 stays paused: the script's pause outlasts the hold at overall volume 0.
  EXPECT_TRUE(paused(channel(effect, 2)));
  EXPECT_FALSE(paused(channel(placed, 1)));
  EXPECT_FALSE(paused(channel(song, 1)));
  EXPECT_EQ(eval("audio.overallVolume .. ' ' .. audio.musicVolume .. ' ' .. audio.soundVolume"), "1 0.5 0.5");
}

TEST_F(VXAudioTest, NonFiniteVolumesAndPositionsAreRefusedAndChangeNothing) {
  run("audio.overallVolume = 0.5 audio.musicVolume = 0.5 audio.soundVolume = 0.5"
      " e = audio:loadSound2D('sounds/chime.wav') e:setLooping(true) e1 = e:play(1, 1)"
      " p = audio:loadSound3D('sounds/hum.wav') p:setLooping(true) p1 = p:play(vec3(0, 0, 0), 0.5, 1)"
      " m = audio:loadSong('sounds/music/dawn.ogg') m:play(1)");
  VXSound2D* effect = audio->sounds2D.at(kChime).get();
  VXSound3D* placed = audio->sounds3D.at(kHum).get();
  VXSong* song = audio->songs.at(kDawn).get();
  const float effectVolume = volume(channel(effect, 1));
  const float placedVolume = volume(channel(placed, 1));
  const float songVolume = volume(channel(song, 1));
  const glm::dvec3 placedAt = placed->positions.at(1);
  const int playing = channelsPlaying();

  struct Case {
    const char* code;
    const char* refused;  // the error line's text
  };
  // In Lua, 0/0 is NaN and math.huge is infinity; each case covers one setter or one play
  // argument.
  const Case cases[] = {
      {"audio.overallVolume = 0/0", "ERROR: non-finite overall volume refused"},
      {"audio.musicVolume = math.huge", "ERROR: non-finite music volume refused"},
      {"audio.soundVolume = -math.huge", "ERROR: non-finite sound volume refused"},
      {"e:setVolume(0/0, 0)", "ERROR: non-finite volume for sound refused"},
      {"result = e:play(0/0, 1)", "ERROR: non-finite volume for sound refused"},
      {"result = p:play(vec3(0, 0/0, 0), 1, 1)", "ERROR: non-finite position for sound refused"},
      {"result = p:play(vec3(0, 0, 0), math.huge, 1)", "ERROR: non-finite volume for sound refused"},
      {"p:setPos(vec3(math.huge, 0, 0))", "ERROR: non-finite position for sound refused"},
      {"m:play(0/0)", "ERROR: non-finite volume for song refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Counting before and after requires exactly one new error line per case, since earlier cases
    // logged the same text.
    const int before = log.count(c.refused);
    run(std::string("result = 0 ") + c.code);
    EXPECT_EQ(log.count(c.refused), before + 1);
    // result was set to 0 before the code ran; it is still 0, so a refused play yields no id.
    EXPECT_EQ(eval("result"), "0");
    EXPECT_EQ(eval("audio.overallVolume .. ' ' .. audio.musicVolume .. ' ' .. audio.soundVolume"),
              "0.5 0.5 0.5");
    EXPECT_EQ(volume(channel(effect, 1)), effectVolume);
    EXPECT_EQ(volume(channel(placed, 1)), placedVolume);
    EXPECT_EQ(volume(channel(song, 1)), songVolume);
    EXPECT_EQ(placed->positions.at(1), placedAt);
    EXPECT_EQ(channelsPlaying(), playing);
  }
}

TEST_F(VXAudioTest, LoadsAreCachedByTheScriptsPath) {
  const std::string replacement = audio_test::writeTempFile(
      "replacement.wav", audio_test::wavBytes(48000, 1, 16, audio_test::sine(300.0, 48000, 4800, 0.5f)));
  overrideResources({{kChime, replacement}});
  // The second argument on b's load doesn't give a second object. A 3D load of the same path is
  // cached separately.
  run("a = audio:loadSound2D('sounds/chime.wav') b = audio:loadSound2D('sounds/chime.wav', true)"
      " c = audio:loadSound3D('sounds/chime.wav') d = audio:loadSound2D('sounds/hum.wav')");
  EXPECT_EQ(eval("a == b"), "true");
  EXPECT_EQ(eval("a == c"), "false");
  // Both kinds resolve the chime path through the overrides; hum still resolves through the
  // resources.
  EXPECT_EQ(audio->sounds2D.at(kChime)->path, replacement);
  EXPECT_EQ(audio->sounds3D.at(kChime)->path, replacement);
  EXPECT_EQ(audio->sounds2D.at(kHum)->path, getResourcePath(kHum));
  EXPECT_EQ(eval("a:play(1, 1)"), "1");

  // Opened on the backend's worker when asked: playable once ready.
  run("n = audio:loadSound3D('sounds/hum.wav', true)");
  // hum has no 3D object yet, so the load above makes one, with FMOD_NONBLOCKING added to its
  // mode.
  FMOD::Sound* opening = audio->sounds3D.at(kHum)->sound;
  ASSERT_NE(opening, nullptr);
  FMOD_MODE mode = 0;
  ASSERT_EQ(opening->getMode(&mode), FMOD_OK);
  EXPECT_EQ(mode, FMOD_3D | FMOD_NONBLOCKING);
  FMOD_OPENSTATE state = FMOD_OPENSTATE_LOADING;
  // Waits up to about 10 seconds, in 1 ms steps, for the open to leave the loading state.
  for (int i = 0; i < 10000 && state == FMOD_OPENSTATE_LOADING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    opening->getOpenState(&state, nullptr, nullptr, nullptr);
  }
  ASSERT_EQ(state, FMOD_OPENSTATE_READY);
  EXPECT_EQ(eval("n:play(vec3(0, 0, 0), 1, 1)"), "1");
}

TEST_F(VXAudioTest, FilesThatCannotBeOpenedGiveCachedSilentObjects) {
  struct Case {
    const char* load;
    const char* play;
    const char* failedLine;  // null: the backend error alone
    bool noChannelLine;
  };
  const Case cases[] = {
      {"audio:loadSound2D('sounds/none.wav')", "x:play(1, 1)", "Failed to load sound2D at path:", true},
      {"audio:loadSound3D('sounds/none.wav')", "x:play(vec3(0, 0, 0), 1, 1)", "Failed to load sound3D at path:", false},
      {"audio:loadSong('sounds/none.ogg')", "x:play(1)", nullptr, true},
  };
  // Matches the backend error line, which names VXSound.cpp with a line number and an error
  // number.
  const std::regex backendError(R"(VXSound\.cpp\(\d+\): FMOD error \d+ - The file could not be found\.)");
  for (const Case& c : cases) {
    audio_test::LogSince since;
    // Loaded twice: the second load returns the cached object without opening the file again, so
    // one backend error is logged.
    run(std::string("x = ") + c.load + " y = " + c.load);
    EXPECT_EQ(eval("x ~= nil and x == y"), "true") << c.load;
    EXPECT_EQ(since.count("FMOD error"), 1) << c.load << since.text();
    EXPECT_TRUE(std::regex_search(since.text(), backendError)) << since.text();
    // Songs log only the backend error. The two effect kinds add a "Failed to load" line with the
    // resolved path.
    if (c.failedLine) {
      EXPECT_TRUE(since.contains(std::string(c.failedLine) + getResourcePath("sounds/none"))) << since.text();
    } else {
      EXPECT_FALSE(since.contains("Failed to load")) << since.text();
    }
    audio_test::LogSince playing;
    run(std::string("r = ") + c.play);
    EXPECT_NE(eval("r"), "1") << c.play;  // 0 for effects; songs give nothing
    // The 2D effect and the song log a missing channel; the 3D play doesn't.
    EXPECT_EQ(playing.contains("ERROR:VXSound::playCommon no channel"), c.noChannelLine) << playing.text();
  }
  EXPECT_EQ(channelsPlaying(), 0);
}

TEST_F(VXAudioTest, TheListenerStaysNearTheOrigin) {
  const glm::dvec3 forward(0.0, 0.0, 1.0);
  const glm::dvec3 up(0.0, 1.0, 0.0);
  audio->setOrigin({1.0, 0.0, 0.0});
  audio->setListener({1.0, 0.0, 0.0}, forward, up);
  run("s = audio:loadSound3D('sounds/hum.wav') s:setLooping(true) id = s:play(vec3(1.001, 0, 0), 1, 1)");
  FMOD::Channel* placed = channel(audio->sounds3D.at(kHum).get(), 1);
  FMOD_VECTOR position{};
  ASSERT_EQ(placed->get3DAttributes(&position, nullptr), FMOD_OK);
  // Positions reach the backend relative to the origin and scaled by 8388608, so the play 0.001
  // from the origin sits at 0.001 × 8388608.
  EXPECT_EQ(position.x, static_cast<float>((1.001 - 1.0) * 8388608.0));

  FMOD_VECTOR listener{};
  // A listener 5e-5 from the origin leaves the origin where it is; the listener is sent as its
  // offset from it.
  audio->setListener({1.0 + 5e-5, 0.0, 0.0}, forward, up);
  EXPECT_EQ(audio->origin, glm::dvec3(1.0, 0.0, 0.0));
  ASSERT_EQ(audio->system->get3DListenerAttributes(0, &listener, nullptr, nullptr, nullptr), FMOD_OK);
  EXPECT_EQ(listener.x, static_cast<float>((1.0 + 5e-5 - 1.0) * 8388608.0));

  // At 2e-4 the origin moves to the listener, which is then at 0. The play is sent again relative
  // to the new origin: (1.001 − 1.0002) × 8388608.
  audio->setListener({1.0 + 2e-4, 0.0, 0.0}, forward, up);
  EXPECT_EQ(audio->origin, glm::dvec3(1.0 + 2e-4, 0.0, 0.0));
  ASSERT_EQ(audio->system->get3DListenerAttributes(0, &listener, nullptr, nullptr, nullptr), FMOD_OK);
  EXPECT_EQ(listener.x, 0.0f);
  ASSERT_EQ(placed->get3DAttributes(&position, nullptr), FMOD_OK);
  EXPECT_EQ(position.x, static_cast<float>((1.001 - (1.0 + 2e-4)) * 8388608.0));

  // The same position and forward with another up: nothing reaches the backend.
  FMOD_VECTOR backendUp{};
  audio->setListener({1.0 + 2e-4, 0.0, 0.0}, forward, {1.0, 0.0, 0.0});
  ASSERT_EQ(audio->system->get3DListenerAttributes(0, nullptr, nullptr, nullptr, &backendUp), FMOD_OK);
  EXPECT_EQ(backendUp.x, 0.0f);
  EXPECT_EQ(backendUp.y, 1.0f);

  // setPos moves every play, relative to the origin.
  run("s:setPos(vec3(1.0002, 0.5, 0))");
  ASSERT_EQ(placed->get3DAttributes(&position, nullptr), FMOD_OK);
  EXPECT_EQ(position.y, static_cast<float>(0.5 * 8388608.0));
}

TEST_F(VXAudioTest, FocusLossLeavesWhatAScriptPausedInPart) {
  // Sound a has play 1 running and play 2 paused by the script; b and the song are simply playing.
  run("a = audio:loadSound2D('sounds/chime.wav') a:setLooping(true) a:play(1, 1) a:play(1, 1) a:setPaused(true, 2)"
      " b = audio:loadSound2D('sounds/hum.wav') b:setLooping(true) b:play(1, 1)"
      " m = audio:loadSong('sounds/music/dawn.ogg') m:play(1)");
  VXSound2D* a = audio->sounds2D.at(kChime).get();
  VXSound2D* b = audio->sounds2D.at(kHum).get();
  VXSong* song = audio->songs.at(kDawn).get();
  audio->pauseForLostFocus();
  // Focus loss leaves a sound with a script-paused play alone entirely: a's play 1 keeps running,
  // and a isn't recorded for resuming.
  EXPECT_FALSE(paused(channel(a, 1)));
  EXPECT_TRUE(paused(channel(a, 2)));
  EXPECT_TRUE(paused(channel(b, 1)));
  EXPECT_TRUE(paused(channel(song, 1)));
  EXPECT_EQ(audio->sounds2DPausedForFocus.count(a), 0u);
  // Resuming restarts only what focus loss paused and empties both records; a's play 2 stays
  // paused.
  audio->resumeAfterFocusGained();
  EXPECT_FALSE(paused(channel(a, 1)));
  EXPECT_TRUE(paused(channel(a, 2)));
  EXPECT_FALSE(paused(channel(b, 1)));
  EXPECT_FALSE(paused(channel(song, 1)));
  EXPECT_TRUE(audio->sounds2DPausedForFocus.empty());
  EXPECT_TRUE(audio->songsPausedForFocus.empty());
}

TEST_F(VXAudioTest, ARebuildDropsEffectsAndKeepsSongs) {
  run("e = audio:loadSound2D('sounds/chime.wav') e:setLooping(true) e:play(1, 1)"
      " p = audio:loadSound3D('sounds/hum.wav') p:setLooping(true) p:play(vec3(0, 0, 0), 1, 1)"
      " a = audio:loadSong('sounds/music/dusk.ogg') a.completionCallback = function() end a:play(1)"
      " b = audio:loadSong('sounds/music/dawn.ogg') b:play(1)");
  VXSong* a = audio->songs.at(kDusk).get();
  // Three channels: the effect, the placed hum and song a. b is queued behind a, which has started
  // to fade.
  EXPECT_EQ(channelsPlaying(), 3);
  // Releasing the scripts' references drops every 2D and 3D sound with its channels. Songs keep
  // playing and keep the queue, but lose their completion callbacks.
  audio->releaseLuaReferences();
  EXPECT_TRUE(audio->sounds2D.empty());
  EXPECT_TRUE(audio->sounds3D.empty());
  EXPECT_EQ(channelsPlaying(), 1);
  EXPECT_TRUE(a->isPlaying(0));
  EXPECT_EQ(a->completionCallback, nullptr);
  EXPECT_TRUE(audio->hasQueuedSong);

  // The application's rebuild: a new environment, then the registration again.
  rebuiltEnvironment = makeEnvironment();
  // The audio object is pointed at the new environment before registerLua, and the old environment
  // is destroyed only afterwards.
  audio->luaEnvironment = rebuiltEnvironment.get();
  audio->registerLua();
  environment.reset();
  EXPECT_EQ(eval("vxrequire('mainThread/audio').bridge.musicVolume"), "1");
  // The new scripts find the same songs, still fading and queued.
  run("song = vxrequire('mainThread/audio').bridge:loadSong('sounds/music/dusk.ogg')");
  // Loading a known path returns the kept song, so the map still holds just the two songs.
  EXPECT_EQ(audio->songs.size(), 2u);
  EXPECT_TRUE(a->isPlaying(1));
  EXPECT_TRUE(a->fadingOut);
  EXPECT_TRUE(audio->hasQueuedSong);
}

TEST_F(VXAudioTest, CompletionCallbacks) {
  run("s = audio:loadSound2D('sounds/chime.wav') calls = {}"
      " f = function(id) calls[#calls + 1] = id if id == 1 then error('first play fails') end end"
      " s.completionCallback = f");
  EXPECT_EQ(eval("s.completionCallback == f"), "true");
  run("s:play(1, 1) s:play(1, 1)");
  // Both plays end within this second; their callbacks run in update.
  mix(48000);
  // The error from play 1's callback is caught and logged with its message, and play 2's callback
  // still runs.
  EXPECT_NO_THROW(audio->update());
  EXPECT_EQ(eval("table.concat(calls, ' ')"), "1 2");
  EXPECT_TRUE(log.contains("Exception calling lua function VXSound.cpp:"));
  EXPECT_TRUE(log.contains("first play fails"));

  // A callback may replace itself while it runs.
  run("s.completionCallback = function(id) calls[#calls + 1] = 'last' s.completionCallback = nil end"
      " s:play(1, 1) s:stop(0)");
  // The callback ran during stop(0), before any update, and cleared itself from inside.
  EXPECT_EQ(eval("calls[3]"), "last");
  // Assigning nil and assigning false both clear the callback; reading it back gives nil.
  for (const char* cleared : {"nil", "false"}) {
    run(std::string("s.completionCallback = f s.completionCallback = ") + cleared);
    EXPECT_EQ(eval("s.completionCallback"), "nil") << cleared;
  }
}

TEST_F(VXAudioTest, WithoutABackendSystemEverythingIsSilentAndQuiet) {
  audio->system->release();
  // The backend is released and the pointer cleared; every call below must then do nothing and log
  // nothing.
  audio->system = nullptr;
  audio_test::LogSince since;
  run("e = audio:loadSound2D('sounds/chime.wav') p = audio:loadSound3D('sounds/hum.wav')"
      " m = audio:loadSong('sounds/music/dawn.ogg')"
      " r = { e:play(1, 1), p:play(vec3(0, 0, 0), 1, 1) } m:play(1)"
      " e:setLooping(true) e:stop(0) audio.overallVolume = 0.5 audio:fadeOutAnyCurrentSong()");
  // Plays without a system return 0 instead of an id.
  EXPECT_EQ(eval("r[1] .. ' ' .. r[2]"), "0 0");
  audio->update();
  audio->setOrigin({1.0, 0.0, 0.0});
  audio->setListener({2.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0});
  audio->pauseForLostFocus();
  audio->resumeAfterFocusGained();
  audio->releaseLuaReferences();
  EXPECT_EQ(since.text(), "");
}

}  // namespace
