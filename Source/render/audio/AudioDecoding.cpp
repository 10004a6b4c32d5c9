/*
 * Reads sound files within a size bound, tells WAV from Ogg by their leading tags, checks each
 * format's structure against the bytes actually present, and decodes to interleaved float PCM.
 * decodeSoundFile dispatches on detectSoundFileKind, and decodeWav and decodeOgg each run their
 * structure check before any bytes reach SDL or stb_vorbis. OggStreamDecoder keeps an stb_vorbis
 * handle that allocates only from its own arena, over bytes it shares, and both decodeOgg and
 * streaming callers pull frames through read. The anonymous-namespace helpers read little-endian
 * fields and compute the Ogg page CRC; the only state they keep is the checksum table, built once.
 */
#include "render/audio/AudioDecoding.h"

#include <SDL2/SDL.h>

#include <array>
#include <climits>
#include <cstring>

#include "platform/FileSystem.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace audio_detail {
namespace {

// Little-endian; the caller must ensure at + 4 <= size, e.g. the "fmt " check requires length >=
// 16 before reading fields up to body + 15.
uint32_t readU32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readU16(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint16_t(p[0] | p[1] << 8);
}

// Checks the bounds itself, so it is safe to call near or past the end and simply returns false
// there.
bool tagAt(const std::string& bytes, size_t at, const char* tag) {
  return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

bool rateInRange(long rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

// The Ogg page checksum: CRC-32 with the polynomial 0x04c11db7, most significant bit first, no
// reflection, starting at 0.
uint32_t oggChecksum(const unsigned char* data, size_t length, uint32_t crc) {
  // Built once on first call; entry i is the CRC register after shifting byte i through eight
  // steps from the top.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  // Each byte XORs into the top eight bits of the register, which select the table entry combined
  // with the register shifted left by 8.
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
  return crc;
}

bool vorbisHeaderTag(const std::string& packet, unsigned char type) {
  return packet.size() >= 7 && static_cast<unsigned char>(packet[0]) == type &&
         packet.compare(1, 6, "vorbis") == 0;
}

FMOD_RESULT checkVorbisIdentification(const std::string& packet) {
  // The identification header is exactly 30 bytes: tag and "vorbis", version at 7, channels at 11,
  // rate at 12, block sizes at 28, framing bit at 29.
  if (packet.size() != 30 || !vorbisHeaderTag(packet, 1)) return FMOD_ERR_FORMAT;
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  const uint32_t version = readU32(packet, 7);
  const int channels = p[11];
  const uint32_t rate = readU32(packet, 12);
  // Byte 28 holds two 4-bit exponents, small in the low nibble; e.g. 0xB8 gives small 8 (256) and
  // large 11 (2048), accepted as 6 <= 8 <= 11 <= 13.
  const int small = p[28] & 15;
  const int large = p[28] >> 4;
  if (version != 0 || channels < 1 || channels > 2 || !rateInRange(rate) || small < 6 ||
      large > 13 || small > large || (p[29] & 1) == 0) {
    return FMOD_ERR_FORMAT;
  }
  return FMOD_OK;
}

FMOD_RESULT checkVorbisComments(const std::string& packet) {
  if (!vorbisHeaderTag(packet, 3)) return FMOD_ERR_FORMAT;
  size_t at = 7;
  auto takeLength = [&](uint32_t& length) {
    // `at` never exceeds the size, so the subtraction cannot wrap.
    if (packet.size() - at < 4) return false;
    length = readU32(packet, at);
    at += 4;
    return true;
  };
  uint32_t length = 0;
  // The vendor string's length must fit in what is left of the packet.
  if (!takeLength(length) || length > packet.size() - at) return FMOD_ERR_FORMAT;
  at += length;
  uint32_t count = 0;
  // Each comment needs at least its 4-byte length, so e.g. 100 bytes left allow at most 25
  // comments; this bounds the loop before it runs.
  if (!takeLength(count) || count > (packet.size() - at) / 4) return FMOD_ERR_FORMAT;
  for (uint32_t i = 0; i < count; ++i) {
    if (!takeLength(length) || length > packet.size() - at) return FMOD_ERR_FORMAT;
    at += length;
  }
  // The framing bit.
  if (at >= packet.size() || (packet[at] & 1) == 0) return FMOD_ERR_FORMAT;
  return FMOD_OK;
}

}  // namespace

FMOD_RESULT readSoundFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  platform::PathAttributes attributes = platform::pathAttributes(path);
  if (!attributes.exists || attributes.isDirectory) return FMOD_ERR_FILE_NOTFOUND;
  // The size is checked before reading, so an oversized file is never loaded.
  if (attributes.size > kMaxSoundFileBytes) return FMOD_ERR_FILE_BAD;
  switch (platform::readWholeFile(path, bytes)) {
    case platform::ReadResult::Read: break;
    case platform::ReadResult::OpenFailed: return FMOD_ERR_FILE_NOTFOUND;
    case platform::ReadResult::NotRegularFile:
    case platform::ReadResult::ReadFailed: return FMOD_ERR_FILE_BAD;
  }
  // The file may have grown since its size was read.
  if (static_cast<int64_t>(bytes.size()) > kMaxSoundFileBytes) {
    bytes.clear();
    return FMOD_ERR_FILE_BAD;
  }
  return FMOD_OK;
}

FMOD_RESULT detectSoundFileKind(const std::string& bytes, SoundFileKind& kind) {
  // "RIFF" at 0 and "WAVE" at 8; the four bytes between are not checked.
  if (tagAt(bytes, 0, "RIFF") && tagAt(bytes, 8, "WAVE")) {
    kind = SoundFileKind::Wav;
    return FMOD_OK;
  }
  if (tagAt(bytes, 0, "OggS")) {
    kind = SoundFileKind::Ogg;
    return FMOD_OK;
  }
  return FMOD_ERR_FORMAT;
}

FMOD_RESULT checkWavStructure(const std::string& bytes) {
  if (bytes.size() < 12 || !tagAt(bytes, 0, "RIFF") || !tagAt(bytes, 8, "WAVE")) {
    return FMOD_ERR_FORMAT;
  }
  bool haveFormat = false;
  bool haveData = false;
  size_t offset = 12;
  // At least one 8-byte chunk header must remain; offset stays within the size, so the subtraction
  // cannot wrap.
  while (bytes.size() - offset >= 8) {
    const uint32_t length = readU32(bytes, offset + 4);
    const size_t body = offset + 8;
    // Compared with what remains after the header instead of adding offset and length, so a huge
    // length cannot overflow.
    if (length > bytes.size() - body) return FMOD_ERR_FILE_BAD;
    if (tagAt(bytes, offset, "fmt ")) {
      // A second "fmt " chunk is refused; 16 bytes is the least that holds the fields read below.
      if (haveFormat || length < 16) return FMOD_ERR_FORMAT;
      const uint16_t channels = readU16(bytes, body + 2);
      const uint32_t rate = readU32(bytes, body + 4);
      const uint16_t blockAlign = readU16(bytes, body + 12);
      const uint16_t bits = readU16(bytes, body + 14);
      if (channels < 1 || channels > 8 || !rateInRange(rate) || blockAlign == 0 || bits == 0 ||
          bits > 64) {
        return FMOD_ERR_FORMAT;
      }
      haveFormat = true;
    } else if (tagAt(bytes, offset, "data")) {
      if (haveData) return FMOD_ERR_FORMAT;
      haveData = true;
    }
    // Chunks are padded to an even length; the pad of the last one may be missing.
    const size_t next = body + length + (length & 1);
    // When the next chunk would start at or past the end the walk stops, which also accepts a
    // missing final pad.
    if (next >= bytes.size()) break;
    offset = next;
  }
  // Both chunks are required, in any order.
  return haveFormat && haveData ? FMOD_OK : FMOD_ERR_FORMAT;
}

uint32_t oggPageChecksum(const unsigned char* page, size_t length) {
  const unsigned char zeros[4] = {0, 0, 0, 0};
  // The stored checksum at 22 to 25 is replaced by four zero bytes, so bytes 0 to 21, zeros, then
  // 26 to the page end.
  uint32_t crc = oggChecksum(page, 22, 0);
  crc = oggChecksum(zeros, 4, crc);
  return oggChecksum(page + 26, length - 26, crc);
}

FMOD_RESULT checkOggStructure(const std::string& bytes) {
  constexpr size_t kPageHeader = 27;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<std::string> headers;
  std::string packet;
  uint32_t serial = 0;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t left = bytes.size() - offset;
    // A missing tag on the first page means this is not Ogg (FORMAT); on a later page, the file is
    // damaged (FILE_BAD).
    if (!tagAt(bytes, offset, "OggS")) return offset == 0 ? FMOD_ERR_FORMAT : FMOD_ERR_FILE_BAD;
    if (left < kPageHeader) return FMOD_ERR_FILE_BAD;
    if (data[offset + 4] != 0) return FMOD_ERR_FORMAT;  // an Ogg version we do not know
    const size_t segments = data[offset + 26];
    if (left - kPageHeader < segments) return FMOD_ERR_FILE_BAD;
    const unsigned char* table = data + offset + kPageHeader;
    size_t bodyLength = 0;
    // The body length is the sum of the lacing values, at most 255 × 255.
    for (size_t i = 0; i < segments; ++i) bodyLength += table[i];
    if (left - kPageHeader - segments < bodyLength) return FMOD_ERR_FILE_BAD;
    // Example: 2 segments laced 255 and 10 give a 265-byte body and a page of 27 + 2 + 265 = 294
    // bytes.
    const size_t pageLength = kPageHeader + segments + bodyLength;
    if (oggPageChecksum(data + offset, pageLength) != readU32(bytes, offset + 22)) {
      return FMOD_ERR_FILE_BAD;
    }
    // One logical stream, starting with its first page.
    const uint32_t pageSerial = readU32(bytes, offset + 14);
    // The first page must carry the beginning-of-stream flag; each later page must have the first
    // page's serial.
    if (offset == 0 ? (data[offset + 5] & 0x02) == 0 : pageSerial != serial) return FMOD_ERR_FORMAT;
    serial = pageSerial;
    // The header packets, put together from the segments.
    const unsigned char* body = table + segments;
    // Stops assembling after three packets, but later pages are still checked for bounds, checksum
    // and serial.
    for (size_t i = 0; i < segments && headers.size() < 3; ++i) {
      packet.append(reinterpret_cast<const char*>(body), table[i]);
      body += table[i];
      // A 255 lacing value continues the packet into the next segment or page; anything smaller
      // ends it, so 255 then 10 make one 265-byte packet.
      if (table[i] < 255) {
        headers.push_back(std::move(packet));
        packet.clear();
      }
    }
    offset += pageLength;
  }
  if (headers.size() < 3) return FMOD_ERR_FORMAT;
  if (checkVorbisIdentification(headers[0]) != FMOD_OK || checkVorbisComments(headers[1]) != FMOD_OK ||
      !vorbisHeaderTag(headers[2], 5)) {
    return FMOD_ERR_FORMAT;
  }
  return FMOD_OK;
}

FMOD_RESULT decodeWav(const std::string& bytes, PcmData& pcm) {
  FMOD_RESULT checked = checkWavStructure(bytes);
  if (checked != FMOD_OK) return checked;
  // SDL takes an int size; bytes are bounded by kMaxSoundFileBytes, which fits.
  SDL_RWops* source = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (!source) return FMOD_ERR_MEMORY;
  SDL_AudioSpec spec{};
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  // With freesrc set to 1, SDL closes `source` itself, so no path here closes it.
  if (!SDL_LoadWAV_RW(source, 1, &spec, &buffer, &length)) return FMOD_ERR_FORMAT;
  // The loaded buffer is freed with SDL_FreeWAV on every return from here on.
  std::unique_ptr<Uint8, void (*)(Uint8*)> loaded(buffer, &SDL_FreeWAV);

  const int sampleBytes = SDL_AUDIO_BITSIZE(spec.format) / 8;
  if (spec.channels < 1 || sampleBytes < 1 || !rateInRange(spec.freq)) return FMOD_ERR_FORMAT;
  const size_t frameBytes = size_t(sampleBytes) * spec.channels;
  // Example: 16-bit stereo gives 4-byte frames; 1001 bytes make 250 frames and the trailing
  // partial frame is dropped.
  const uint64_t frames = length / frameBytes;
  if (frames == 0) return FMOD_ERR_FORMAT;
  if (frames > kMaxDecodedFrames) return FMOD_ERR_MEMORY;

  // More than two channels are converted down to stereo by SDL; the rate is kept.
  const int channels = spec.channels > 2 ? 2 : spec.channels;
  SDL_AudioCVT convert;
  if (SDL_BuildAudioCVT(&convert, spec.format, spec.channels, spec.freq, AUDIO_F32SYS, channels,
                        spec.freq) < 0) {
    return FMOD_ERR_FORMAT;
  }
  const size_t usedBytes = frames * frameBytes;
  // len_mult sizes the work buffer for the conversion's largest intermediate, e.g. 16-bit to float
  // needs at least twice the input.
  std::vector<Uint8> work(usedBytes * static_cast<size_t>(convert.len_mult));
  std::memcpy(work.data(), buffer, usedBytes);
  size_t floatBytes = usedBytes;
  if (convert.needed) {
    convert.buf = work.data();
    convert.len = static_cast<int>(usedBytes);
    if (SDL_ConvertAudio(&convert) != 0) return FMOD_ERR_FORMAT;
    floatBytes = static_cast<size_t>(convert.len_cvt);
  }
  // Example: 250 stereo frames as floats are 2000 bytes, 2000 / (4 × 2) = 250 frames.
  const uint64_t outFrames = floatBytes / (sizeof(float) * channels);
  if (outFrames == 0) return FMOD_ERR_FORMAT;
  pcm.rate = spec.freq;
  pcm.channels = channels;
  pcm.frames = outFrames;
  pcm.samples.resize(outFrames * channels);
  std::memcpy(pcm.samples.data(), work.data(), pcm.samples.size() * sizeof(float));
  return FMOD_OK;
}

FMOD_RESULT decodeOgg(const std::string& bytes, PcmData& pcm) {
  FMOD_RESULT checked = checkOggStructure(bytes);
  if (checked != FMOD_OK) return checked;
  // The decoder only reads the bytes during this call: share them without owning them.
  std::shared_ptr<const std::string> view(std::shared_ptr<const std::string>(), &bytes);
  std::unique_ptr<OggStreamDecoder> decoder;
  FMOD_RESULT opened = OggStreamDecoder::open(view, decoder);
  if (opened != FMOD_OK) return opened;
  const int channels = decoder->channels();
  constexpr size_t kChunkFrames = 4096;
  std::vector<float> samples;
  uint64_t frames = 0;
  for (;;) {
    // Grows by one chunk per pass; e.g. 10000 frames read as 4096, 4096 and 1808, and the short
    // read ends the loop.
    samples.resize((frames + kChunkFrames) * channels);
    const size_t got = decoder->read(samples.data() + frames * channels, kChunkFrames, false);
    frames += got;
    // Checked after each chunk, so memory stays within the limit plus one chunk.
    if (frames > kMaxDecodedFrames) return FMOD_ERR_MEMORY;
    if (got < kChunkFrames) break;
  }
  if (frames == 0) return FMOD_ERR_FORMAT;
  samples.resize(frames * channels);
  samples.shrink_to_fit();
  pcm.rate = decoder->rate();
  pcm.channels = channels;
  pcm.frames = frames;
  pcm.samples = std::move(samples);
  return FMOD_OK;
}

FMOD_RESULT decodeSoundFile(const std::string& bytes, PcmData& pcm) {
  SoundFileKind kind;
  FMOD_RESULT detected = detectSoundFileKind(bytes, kind);
  if (detected != FMOD_OK) return detected;
  return kind == SoundFileKind::Wav ? decodeWav(bytes, pcm) : decodeOgg(bytes, pcm);
}

FMOD_RESULT OggStreamDecoder::open(std::shared_ptr<const std::string> bytes,
                                   std::unique_ptr<OggStreamDecoder>& decoder) {
  decoder.reset();
  // stb_vorbis takes an int length, so larger inputs are refused here.
  if (!bytes || bytes->size() > static_cast<size_t>(INT_MAX)) return FMOD_ERR_FILE_BAD;
  std::unique_ptr<OggStreamDecoder> made(new OggStreamDecoder());
  made->bytes_ = std::move(bytes);
  made->arena_ = std::make_unique<unsigned char[]>(kVorbisArenaBytes);
  // Every stb_vorbis allocation comes from this arena; exhausting it gives VORBIS_outofmem.
  stb_vorbis_alloc arena{reinterpret_cast<char*>(made->arena_.get()),
                         static_cast<int>(kVorbisArenaBytes)};
  int error = 0;
  made->vorbis_ = stb_vorbis_open_memory(
      reinterpret_cast<const unsigned char*>(made->bytes_->data()),
      static_cast<int>(made->bytes_->size()), &error, &arena);
  // On failure `made`, with its arena, is freed on return and `decoder` stays null.
  if (!made->vorbis_) return error == VORBIS_outofmem ? FMOD_ERR_MEMORY : FMOD_ERR_FORMAT;
  stb_vorbis_info info = stb_vorbis_get_info(made->vorbis_);
  if (info.channels < 1 || info.channels > 2 || !rateInRange(info.sample_rate)) {
    return FMOD_ERR_FORMAT;
  }
  made->rate_ = static_cast<int>(info.sample_rate);
  made->channels_ = info.channels;
  decoder = std::move(made);
  return FMOD_OK;
}

OggStreamDecoder::~OggStreamDecoder() {
  // The decoder lives in the arena: closing it frees nothing of its own.
  if (vorbis_) stb_vorbis_close(vorbis_);
}

size_t OggStreamDecoder::read(float* out, size_t maxFrames, bool loop) {
  size_t done = 0;
  bool restarted = false;
  while (done < maxFrames) {
    const size_t room = maxFrames - done;
    // `wanted` counts floats: at most 65536 frames times the channel count, keeping it within int.
    const int wanted = static_cast<int>(room > 65536 ? 65536 : room) * channels_;
    // The return value is frames per channel, so it adds directly to `done`.
    const int got = stb_vorbis_get_samples_float_interleaved(vorbis_, channels_, out + done * channels_,
                                                             wanted);
    if (got > 0) {
      done += static_cast<size_t>(got);
      restarted = false;
      continue;
    }
    // The end (or undecodable data): once around again when looping, unless the start itself
    // gives nothing.
    if (!loop || restarted || !stb_vorbis_seek_start(vorbis_)) break;
    restarted = true;
  }
  return done;
}

}  // namespace audio_detail
