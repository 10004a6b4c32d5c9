#pragma once
// Shared pieces of the audio tests: small WAV files made in the test, a backend system on the
// virtual clock, reading what the mixer produced, and the main log since a point.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/audio/FmodCore.h"

namespace audio_test {

// WAV file bytes of interleaved samples in [-1, 1]. bits 8 or 16 (integer PCM) or 32 (float).
std::string wavBytes(int rate, int channels, int bits, const std::vector<float>& samples);
// Interleaved samples of a sine of `frequency` Hz: every channel the same.
std::vector<float> sine(double frequency, int rate, size_t frames, float amplitude, int channels = 1);
// Writes bytes to a new file in a fresh temporary folder and returns its path.
std::string writeTempFile(const std::string& name, const std::string& bytes);

// Every other sample of an interleaved stereo block, starting at `channel` (0 left, 1 right).
std::vector<float> channelOf(const std::vector<float>& stereo, int channel);
// Root mean square of samples [first, first + count).
double rms(const std::vector<float>& samples, size_t first, size_t count);
// The level of one frequency in the samples (Goertzel), scaled so a sine of amplitude a gives a.
double levelAt(const std::vector<float>& samples, double frequency, int rate);
// Frequency from the upward zero crossings of the samples.
double zeroCrossingFrequency(const std::vector<float>& samples, int rate);

// A system on the virtual clock (64 channels, right-handed), released at the end.
class VirtualSystem {
 public:
  explicit VirtualSystem(FMOD_INITFLAGS flags = FMOD_INIT_3D_RIGHTHANDED, int channels = 64);
  ~VirtualSystem();
  FMOD::System* operator->() const { return system; }
  // Mixes `frames` frames and returns them (interleaved stereo).
  std::vector<float> mix(size_t frames);
  // A sound that must open.
  FMOD::Sound* sound(const std::string& path, FMOD_MODE mode = FMOD_2D);
  // A play that must start (paused when asked).
  FMOD::Channel* play(FMOD::Sound* sound, bool paused = false);

  FMOD::System* system = nullptr;
};

// The main log's text from the point this object was made.
class LogSince {
 public:
  LogSince();
  std::string text() const;
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  int count(const std::string& part) const;

 private:
  size_t start_;
};

}  // namespace audio_test
