/*
 * Helpers shared by the audio tests, in three groups. The first makes input: WAV bytes through
 * soundgen::wavFile, sine waves, and files in fresh temporary folders. The second measures output:
 * one channel of a stereo block, RMS, the level at one frequency, and a frequency from zero
 * crossings. The third wraps the backend: VirtualSystem creates a system with non-realtime
 * no-sound output, so a test pulls mixes itself through mix, and its checks report through EXPECT
 * instead of aborting. LogSince remembers the main log's length when made and reads only what was
 * added after it.
 */
#include "render/audio/AudioTestSupport.h"

#include <cmath>
#include <fstream>
#include <numbers>

#include "common/TestSupport.h"
#include "render/RenderTestSupport.h"
#include "WavWriter.h"

namespace audio_test {
std::string wavBytes(int rate, int channels, int bits, const std::vector<float>& samples) {
  return soundgen::wavFile(rate, channels, bits, samples);
}

std::vector<float> sine(double frequency, int rate, size_t frames, float amplitude, int channels) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // Phase is 2π·f·i/rate, so 1000 Hz at 22050 Hz repeats every 22.05 frames; each frame's value
    // is copied to every channel.
    const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

std::string writeTempFile(const std::string& name, const std::string& bytes) {
  const std::string path = pelmora_test::makeTempDir("pelmora-audio") + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::vector<float> channelOf(const std::vector<float>& stereo, int channel) {
  std::vector<float> out;
  out.reserve(stereo.size() / 2);
  for (size_t i = static_cast<size_t>(channel); i < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

double rms(const std::vector<float>& samples, size_t first, size_t count) {
  double sum = 0.0;
  for (size_t i = first; i < first + count && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  // Samples past the end count as zero, because the sum is still divided by count; a count of 0
  // gives 0.
  return count ? std::sqrt(sum / count) : 0.0;
}

double levelAt(const std::vector<float>& samples, double frequency, int rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  double re = 0.0;
  double im = 0.0;
  for (size_t n = 0; n < samples.size(); ++n) {
    re += samples[n] * std::cos(w * n);
    im -= samples[n] * std::sin(w * n);
  }
  // This is one bin of a discrete Fourier transform. For a sine of amplitude 0.5 over whole
  // cycles, |re + i·im| is 0.5·N/2, so the 2/N scaling returns 0.5.
  return 2.0 * std::sqrt(re * re + im * im) / samples.size();
}

double zeroCrossingFrequency(const std::vector<float>& samples, int rate) {
  int crossings = 0;
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // crossings − 1 full cycles span last − first samples. A 1000 Hz tone at 48000 Hz crosses upward
  // every 48 samples, so 11 crossings 480 samples apart give 10 × 48000 / 480 = 1000.
  return (crossings - 1) * double(rate) / double(last - first);
}

VirtualSystem::VirtualSystem(FMOD_INITFLAGS flags, int channels) {
  EXPECT_EQ(FMOD::System_Create(&system), FMOD_OK);
  // No-sound, non-realtime output: what is mixed is read back through mix instead of being played.
  EXPECT_EQ(system->setOutput(FMOD_OUTPUTTYPE_NOSOUND_NRT), FMOD_OK);
  EXPECT_EQ(system->init(channels, flags, nullptr), FMOD_OK);
}

VirtualSystem::~VirtualSystem() { system->release(); }

std::vector<float> VirtualSystem::mix(size_t frames) {
  std::vector<float> out(2 * frames);
  EXPECT_EQ(system->mixOutput(out.data(), static_cast<unsigned>(frames)), FMOD_OK);
  return out;
}

FMOD::Sound* VirtualSystem::sound(const std::string& path, FMOD_MODE mode) {
  FMOD::Sound* made = nullptr;
  EXPECT_EQ(system->createSound(path.c_str(), mode, nullptr, &made), FMOD_OK) << path;
  return made;
}

FMOD::Channel* VirtualSystem::play(FMOD::Sound* sound, bool paused) {
  FMOD::Channel* channel = nullptr;
  EXPECT_EQ(system->playSound(sound, nullptr, paused, &channel), FMOD_OK);
  return channel;
}

LogSince::LogSince() : start_(render_test::mainLog().size()) {}

std::string LogSince::text() const {
  const std::string all = render_test::mainLog();
  // If the log has shrunk below the mark, the text is empty.
  return start_ < all.size() ? all.substr(start_) : std::string();
}

int LogSince::count(const std::string& part) const {
  const std::string all = text();
  int n = 0;
  // Matches don't overlap: "aa" is counted twice in "aaaa".
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace audio_test
