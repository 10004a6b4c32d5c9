#pragma once
// WAV file bytes of interleaved samples in [-1, 1]: integer PCM of 8 or 16 bits, or 32-bit
// floats (written unclamped). Header only: the sound generator and the audio tests share it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace soundgen {

template <class Sample>
std::string wavFile(int rate, int channels, int bits, const std::vector<Sample>& samples) {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const int bytesPerSample = bits / 8;
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * bytesPerSample);
  out += "RIFF";
  u32(36 + dataBytes);
  out += "WAVEfmt ";
  u32(16);
  u16(bits == 32 ? 3 : 1);  // IEEE float or integer PCM
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * bytesPerSample));
  u16(static_cast<uint16_t>(channels * bytesPerSample));
  u16(static_cast<uint16_t>(bits));
  out += "data";
  u32(dataBytes);
  for (Sample s : samples) {
    const double clamped = std::clamp(static_cast<double>(s), -1.0, 1.0);
    if (bits == 8) {
      out.push_back(static_cast<char>(static_cast<uint8_t>(std::lround(clamped * 127.0) + 128)));
    } else if (bits == 16) {
      u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0))));
    } else {
      const float value = static_cast<float>(s);
      uint32_t raw;
      std::memcpy(&raw, &value, 4);
      u32(raw);
    }
  }
  return out;
}

}  // namespace soundgen
