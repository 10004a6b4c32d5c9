// The audio mixer beside the plainest mix: 64 playing 3-D channels (the generated 22050 Hz
// loop, resampled at slightly different pitches, each under a fade so its gain moves every
// frame, panned and attenuated against the listener) mixed for 10 s of 48 kHz stereo through
// the virtual clock, and a loop adding the same decoded samples into a stereo buffer with one
// gain per channel.
// Compare the two times as a ratio (bench_render --benchmark_filter=Mix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/Paths.h"
#include "render/audio/AudioDecoding.h"
#include "render/audio/FmodCore.h"

namespace {

constexpr int kChannels = 64;
constexpr unsigned kMixRate = 48000;
constexpr unsigned kFrames = kMixRate * 10;

// The generated 3-D loop: one second of a two-partial tone at 22050 Hz, mono.
std::string toneFile() { return getResourcePath("sounds/hum.wav"); }

void BM_MixSixtyFourChannels(benchmark::State& state) {
  FMOD::System* system = nullptr;
  FMOD::System_Create(&system);
  system->setOutput(FMOD_OUTPUTTYPE_NOSOUND_NRT);
  system->init(kChannels, FMOD_INIT_3D_RIGHTHANDED, nullptr);
  const FMOD_VECTOR listener{0, 0, 0};
  const FMOD_VECTOR forward{0, 0, -1};
  const FMOD_VECTOR up{0, 1, 0};
  system->set3DListenerAttributes(0, &listener, nullptr, &forward, &up);
  FMOD::Sound* sound = nullptr;
  if (system->createSound(toneFile().c_str(), FMOD_3D | FMOD_LOOP_NORMAL, nullptr, &sound) != FMOD_OK) {
    state.SkipWithError("the tone did not open");
    return;
  }
  std::vector<FMOD::Channel*> channels;
  for (int i = 0; i < kChannels; ++i) {
    FMOD::Channel* channel = nullptr;
    system->playSound(sound, nullptr, false, &channel);
    const float angle = 2.0f * std::numbers::pi_v<float> * i / kChannels;
    const FMOD_VECTOR at{3.0f * std::cos(angle), 0.0f, 3.0f * std::sin(angle)};
    channel->set3DAttributes(&at, nullptr);
    channel->setPitch(1.0f + 0.003f * i);
    channel->setVolume(1.0f / kChannels);
    channels.push_back(channel);
  }
  std::vector<float> output(2 * kFrames);
  for (auto _ : state) {
    state.PauseTiming();
    for (FMOD::Channel* channel : channels) {
      unsigned long long clock = 0;
      channel->getDSPClock(nullptr, &clock);
      channel->addFadePoint(clock, 1.0f);
      channel->addFadePoint(clock + kFrames, 0.5f);
    }
    state.ResumeTiming();
    system->mixOutput(output.data(), kFrames);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  system->release();
}
BENCHMARK(BM_MixSixtyFourChannels)->Unit(benchmark::kMillisecond);

void BM_MixPlainGainLoop(benchmark::State& state) {
  audio_detail::PcmData pcm;
  std::string bytes;
  if (audio_detail::readSoundFile(toneFile(), bytes) != FMOD_OK ||
      audio_detail::decodeWav(bytes, pcm) != FMOD_OK) {
    state.SkipWithError("the tone did not decode");
    return;
  }
  const float* samples = pcm.samples.data();
  const size_t length = pcm.frames;
  std::vector<float> gains(kChannels);
  for (int i = 0; i < kChannels; ++i) gains[i] = (1.0f + 0.01f * i) / kChannels;
  std::vector<float> output(2 * kFrames);
  for (auto _ : state) {
    std::fill(output.begin(), output.end(), 0.0f);
    for (int c = 0; c < kChannels; ++c) {
      const float gain = gains[c];
      size_t source = static_cast<size_t>(c) * 97 % length;
      for (size_t frame = 0; frame < kFrames;) {
        const size_t run = std::min<size_t>(kFrames - frame, length - source);
        float* out = output.data() + 2 * frame;
        const float* in = samples + source;
        for (size_t k = 0; k < run; ++k) {
          out[2 * k] += in[k] * gain;
          out[2 * k + 1] += in[k] * gain;
        }
        frame += run;
        source = 0;
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MixPlainGainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
