#pragma once
// Reading and decoding the audio backend's sound files, with bounds.
//
// A file is read whole only when its size is within kMaxSoundFileBytes. WAV files have their
// chunk structure checked against the bytes actually present before SDL_LoadWAV sees them, so
// every allocation SDL makes is bounded by the file's size; Ogg Vorbis files are decoded by
// stb_vorbis inside a fixed arena of kVorbisArenaBytes, so a damaged header can at worst exhaust
// the arena. Decoded samples grow with the data actually decoded and stop at kMaxDecodedFrames.
// Anything refused gives an error result and no data.
//
// Used by the backend only: the caller's thread (blocking opens), the worker (non-blocking
// opens) and the mixer (stream decoding). Nothing here shares state between calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/audio/FmodCore.h"

struct stb_vorbis;

namespace audio_detail {

inline constexpr int64_t kMaxSoundFileBytes = int64_t(256) << 20;
// Ten minutes at 48000 Hz.
inline constexpr uint64_t kMaxDecodedFrames = uint64_t(48000) * 600;
inline constexpr int kMinSampleRate = 1000;
inline constexpr int kMaxSampleRate = 384000;
inline constexpr size_t kVorbisArenaBytes = size_t(1) << 20;

// Decoded audio: `frames` frames of `channels` (1 or 2) interleaved floats at `rate`.
struct PcmData {
  int rate = 0;
  int channels = 0;
  uint64_t frames = 0;
  std::vector<float> samples;
};

enum class SoundFileKind { Wav, Ogg };

// The whole file: FMOD_ERR_FILE_NOTFOUND when it is missing, a folder or cannot be opened,
// FMOD_ERR_FILE_BAD when it is larger than kMaxSoundFileBytes, not a regular file (a FIFO, a
// device) or cannot be read.
FMOD_RESULT readSoundFile(const std::string& path, std::string& bytes);
// "RIFF....WAVE" or "OggS" at the start; FMOD_ERR_FORMAT otherwise.
FMOD_RESULT detectSoundFileKind(const std::string& bytes, SoundFileKind& kind);

// The RIFF chunks lie within the bytes, with one "fmt " chunk of a supported shape (1 to 8
// channels, a rate between the limits, a block alignment) and a "data" chunk. FMOD_ERR_FILE_BAD
// for a chunk running past the end, FMOD_ERR_FORMAT for anything else.
FMOD_RESULT checkWavStructure(const std::string& bytes);
// The Ogg pages lie within the bytes, each with its checksum right, all of one logical stream,
// and its first three packets are Vorbis headers of a supported shape: identification (1 or 2
// channels, a rate between the limits, block sizes 64 to 8192), comments (every length within
// the packet) and setup. FMOD_ERR_FILE_BAD for a cut or damaged page, FMOD_ERR_FORMAT for
// anything else. stb_vorbis trusts its headers, so no Ogg file reaches it unchecked.
FMOD_RESULT checkOggStructure(const std::string& bytes);
// The checksum an Ogg page of `length` bytes (at least 27) should carry in its bytes 22 to 25.
uint32_t oggPageChecksum(const unsigned char* page, size_t length);
// Decodes through SDL_LoadWAV into floats; more than two channels are mixed down to stereo.
FMOD_RESULT decodeWav(const std::string& bytes, PcmData& pcm);
// Checks, then decodes a whole Ogg Vorbis file (one or two channels).
FMOD_RESULT decodeOgg(const std::string& bytes, PcmData& pcm);
// Decodes either kind.
FMOD_RESULT decodeSoundFile(const std::string& bytes, PcmData& pcm);

// One play's decoder of an Ogg Vorbis file held in memory.
class OggStreamDecoder {
 public:
  // `bytes` must have passed checkOggStructure. FMOD_ERR_FORMAT when the headers cannot be read,
  // FMOD_ERR_MEMORY when they need more than the arena, FMOD_ERR_FORMAT for more than two
  // channels or a rate outside the limits.
  static FMOD_RESULT open(std::shared_ptr<const std::string> bytes,
                          std::unique_ptr<OggStreamDecoder>& decoder);
  ~OggStreamDecoder();
  OggStreamDecoder(const OggStreamDecoder&) = delete;
  OggStreamDecoder& operator=(const OggStreamDecoder&) = delete;

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Decodes up to maxFrames frames (interleaved) into out. At the end of the stream it starts
  // again from the beginning when `loop` is set; otherwise, and for a stream that yields nothing
  // from its beginning, it returns fewer frames (0 once the end is reached).
  size_t read(float* out, size_t maxFrames, bool loop);

 private:
  OggStreamDecoder() = default;

  std::shared_ptr<const std::string> bytes_;
  std::unique_ptr<unsigned char[]> arena_;
  stb_vorbis* vorbis_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
};

}  // namespace audio_detail
