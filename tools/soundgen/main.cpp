// The sound generator: writes the engine's generated sounds. The build runs it.
//
//   pelmora_sound_generator <sounds folder> <song source folder>
//
// Into the sounds folder (the build's GameResources/sounds/):
//   chime.wav  a 2-D effect: 48000 Hz mono 16-bit, 0.4 s, a struck two-partial chime that starts
//              at full level on its first sample and dies away.
//   hum.wav    a 3-D loop: 22050 Hz mono 16-bit, 1 s of 441 Hz and 882 Hz partials, whole
//              periods only, so it loops without a seam.
// Into the song source folder, for oggenc to encode into sounds/music/:
//   dawn.wav, dusk.wav  44100 Hz stereo 16-bit, 24 s each (longer than a song's 20 s fade at
//              44100 Hz): steady chords at a constant level, with a short fade-in and fade-out.
// Files whose contents are unchanged are left alone, so their times stay as they were.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "WavWriter.h"

namespace {

struct Tone {
  double frequency;
  double amplitude;
};

double wave(const std::vector<Tone>& tones, double t, bool cosine) {
  double value = 0.0;
  for (const Tone& tone : tones) {
    const double phase = 2.0 * std::numbers::pi * tone.frequency * t;
    value += tone.amplitude * (cosine ? std::cos(phase) : std::sin(phase));
  }
  return value;
}

std::string chime() {
  const int rate = 48000;
  std::vector<double> samples(rate * 4 / 10);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = double(i) / rate;
    samples[i] = wave({{880.0, 0.5}, {1320.0, 0.2}}, t, true) * std::exp(-9.0 * t);
  }
  return soundgen::wavFile(rate, 1, 16, samples);
}

std::string hum() {
  const int rate = 22050;
  std::vector<double> samples(rate);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = wave({{441.0, 0.35}, {882.0, 0.15}}, double(i) / rate, false);
  }
  return soundgen::wavFile(rate, 1, 16, samples);
}

std::string song(const std::vector<Tone>& left, const std::vector<Tone>& right) {
  const int rate = 44100;
  const size_t frames = size_t(rate) * 24;
  const size_t fadeIn = rate / 100;
  const size_t fadeOut = rate / 2;
  std::vector<double> samples(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    // Whole-hertz tones repeat every second.
    const double t = double(i % rate) / rate;
    double gain = 1.0;
    if (i < fadeIn) gain = double(i) / fadeIn;
    if (frames - 1 - i < fadeOut) gain = double(frames - 1 - i) / fadeOut;
    samples[2 * i] = gain * wave(left, t, false);
    samples[2 * i + 1] = gain * wave(right, t, false);
  }
  return soundgen::wavFile(rate, 2, 16, samples);
}

bool writeIfChanged(const std::filesystem::path& path, const std::string& bytes) {
  std::ifstream existing(path, std::ios::binary);
  const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
  if (old == bytes) return true;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sounds folder> <song source folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path sounds = argv[1];
  const std::filesystem::path songs = argv[2];
  bool ok = writeIfChanged(sounds / "chime.wav", chime());
  ok = writeIfChanged(sounds / "hum.wav", hum()) && ok;
  ok = writeIfChanged(songs / "dawn.wav", song({{220, 0.2}, {277, 0.12}, {330, 0.12}},
                                               {{220, 0.2}, {330, 0.12}, {440, 0.08}})) && ok;
  ok = writeIfChanged(songs / "dusk.wav", song({{196, 0.2}, {247, 0.12}, {294, 0.12}},
                                               {{196, 0.2}, {294, 0.12}, {392, 0.08}})) && ok;
  return ok ? 0 : 1;
}
