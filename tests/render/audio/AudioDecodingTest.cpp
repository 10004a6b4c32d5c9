// Reading and decoding sound files: the formats the backend takes, and damaged files refused with
// bounds. Run these under the address sanitizer too (build-asan).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/audio/AudioDecoding.h"
#include "render/audio/AudioTestSupport.h"

namespace {

using namespace audio_detail;
using audio_test::sine;
using audio_test::wavBytes;

// Reads the generated song from the resources; a failed read is reported but doesn't stop the
// test, and the caller then gets an empty string.
std::string songBytes() {
  std::string bytes;
  EXPECT_TRUE(pelmora_test::readWholeFile(getResourcePath("sounds/music/dawn.ogg"), bytes));
  return bytes;
}

// Writes v little-endian into the four bytes starting at `at`, so 0x5a000000 becomes the bytes 00
// 00 00 5a; the string must already reach at + 4.
void setU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(AudioDecodingTest, WavFormatsDecodeToTheSameFloats) {
  // 441 frames at 22050 Hz are 20 ms, exactly 20 cycles of the 1000 Hz tone.
  const std::vector<float> mono = sine(1000.0, 22050, 441, 0.5f);
  std::vector<float> stereo;
  // The right channel is the left one negated, so a swapped or duplicated channel fails the
  // comparison.
  for (float v : mono) {
    stereo.push_back(v);
    stereo.push_back(-v);
  }
  struct Case {
    int channels;
    int bits;
    double tolerance;
  };
  // Each tolerance fits its format's step. An 8-bit step is 1/128, within 1/100. A 16-bit step is
  // about 1/32768, within 1/30000. 32-bit float must come back exact.
  const Case cases[] = {{1, 8, 1.0 / 100}, {1, 16, 1.0 / 30000}, {1, 32, 0.0},
                        {2, 8, 1.0 / 100}, {2, 16, 1.0 / 30000}, {2, 32, 0.0}};
  for (const Case& c : cases) {
    const std::vector<float>& source = c.channels == 1 ? mono : stereo;
    PcmData pcm;
    ASSERT_EQ(decodeWav(wavBytes(22050, c.channels, c.bits, source), pcm), FMOD_OK)
        << c.channels << " channels, " << c.bits << " bits";
    EXPECT_EQ(pcm.rate, 22050);
    EXPECT_EQ(pcm.channels, c.channels);
    // frames counts per channel, so stereo holds 2 × 441 samples for the same 441 frames.
    ASSERT_EQ(pcm.frames, mono.size());
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_NEAR(pcm.samples[i], source[i], c.tolerance) << c.bits << " bits, sample " << i;
    }
  }
}

TEST(AudioDecodingTest, MoreThanTwoChannelsAreMixedDownToStereo) {
  // Six channels: front left and right carry different tones, the rest silence.
  std::vector<float> six;
  // 4800 frames at 48000 Hz hold whole cycles of both tones (50 and 200), so levelAt measures each
  // cleanly. Each output channel must carry its own tone at more than four times the level of the
  // other one.
  const std::vector<float> left = sine(500.0, 48000, 4800, 0.5f);
  const std::vector<float> right = sine(2000.0, 48000, 4800, 0.5f);
  for (size_t i = 0; i < left.size(); ++i) {
    six.insert(six.end(), {left[i], right[i], 0.0f, 0.0f, 0.0f, 0.0f});
  }
  PcmData pcm;
  ASSERT_EQ(decodeWav(wavBytes(48000, 6, 16, six), pcm), FMOD_OK);
  ASSERT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.frames, left.size());
  const std::vector<float> l = audio_test::channelOf(pcm.samples, 0);
  const std::vector<float> r = audio_test::channelOf(pcm.samples, 1);
  EXPECT_GT(audio_test::levelAt(l, 500.0, 48000), 4 * audio_test::levelAt(l, 2000.0, 48000));
  EXPECT_GT(audio_test::levelAt(r, 2000.0, 48000), 4 * audio_test::levelAt(r, 500.0, 48000));
}

TEST(AudioDecodingTest, GeneratedSongDecodesAsStereoAtItsRate) {
  PcmData pcm;
  ASSERT_EQ(decodeOgg(songBytes(), pcm), FMOD_OK);
  EXPECT_EQ(pcm.rate, 44100);
  EXPECT_EQ(pcm.channels, 2);
  // 24 seconds of frames, give or take 2205 frames (5% of a second).
  EXPECT_NEAR(static_cast<double>(pcm.frames), 24.0 * 44100, 44100 * 0.05);
  // Its steady chord: 220 Hz in both channels.
  const std::vector<float> left(pcm.samples.begin() + 2 * 44100, pcm.samples.begin() + 2 * 88200);
  // Interleaved indices 88200 to 176400 are frames 44100 to 88199, the song's second second.
  EXPECT_GT(audio_test::levelAt(audio_test::channelOf(left, 0), 220.0, 44100), 0.15);

  // The stream decoder gives the same frames, and starts again when looping.
  std::unique_ptr<OggStreamDecoder> decoder;
  ASSERT_EQ(OggStreamDecoder::open(std::make_shared<const std::string>(songBytes()), decoder), FMOD_OK);
  std::vector<float> streamed(2 * (pcm.frames + 1000));
  // With looping, a request past the end wraps to frame 0 and is filled completely.
  EXPECT_EQ(decoder->read(streamed.data(), pcm.frames + 1000, true), pcm.frames + 1000);
  // The first sample, one in the middle and the last of the first pass all match the whole-file
  // decode.
  for (size_t i : {size_t(0), size_t(12345), 2 * pcm.frames - 1}) EXPECT_EQ(streamed[i], pcm.samples[i]);
  // Interleaved index 2 × frames + 10 lies 5 frames into the second pass, so it equals sample 10
  // of the file.
  EXPECT_EQ(streamed[2 * pcm.frames + 10], pcm.samples[10]);
  // The decoder is now 1000 frames into its second pass. Without looping it stops at the end,
  // giving frames − 1000.
  EXPECT_EQ(decoder->read(streamed.data(), pcm.frames, false), pcm.frames - 1000);
  // At the end, a read without looping gives nothing.
  EXPECT_EQ(decoder->read(streamed.data(), 10, false), 0u);
}

TEST(AudioDecodingTest, DamagedWavFilesAreRefused) {
  const std::string good = wavBytes(22050, 1, 16, sine(440.0, 22050, 2205, 0.5f));
  ASSERT_EQ(checkWavStructure(good), FMOD_OK);
  // Header offsets: 4 RIFF size, 16 fmt size, 22 channels, 24 rate, 32 block align,
  // 34 bits, 40 data size, 44 samples.
  struct Case {
    const char* what;
    std::string bytes;
    FMOD_RESULT expected;
  };
  // Copy of the good file with `width` bytes at `at` replaced by value, little-endian; width 2
  // serves the 16-bit header fields.
  auto patched = [&](size_t at, uint32_t value, size_t width = 4) {
    std::string bytes = good;
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
  };
  // Sizes that run past the end of the file give FMOD_ERR_FILE_BAD. Missing chunks, impossible
  // field values and a second data chunk give FMOD_ERR_FORMAT. The 16-byte fmt body spans bytes 20
  // to 36, so 30 bytes cut it. The 4410 data bytes start at 44, so 100 bytes cut them.
  const Case cases[] = {
      {"empty", "", FMOD_ERR_FORMAT},
      {"only the RIFF tag", "RIFF", FMOD_ERR_FORMAT},
      {"no fmt or data chunk", good.substr(0, 12), FMOD_ERR_FORMAT},
      {"cut inside the fmt chunk", good.substr(0, 30), FMOD_ERR_FILE_BAD},
      {"cut inside the data", good.substr(0, 100), FMOD_ERR_FILE_BAD},
      {"data claims 4 GiB", patched(40, 0xfffffff0u), FMOD_ERR_FILE_BAD},
      {"fmt claims 4 GiB", patched(16, 0xffffffffu), FMOD_ERR_FILE_BAD},
      {"fmt shorter than 16 bytes", patched(16, 8), FMOD_ERR_FORMAT},
      {"no channels", patched(22, 0, 2), FMOD_ERR_FORMAT},
      {"65535 channels", patched(22, 65535, 2), FMOD_ERR_FORMAT},
      {"rate 0", patched(24, 0), FMOD_ERR_FORMAT},
      {"rate 4 GHz", patched(24, 0xffffffffu), FMOD_ERR_FORMAT},
      {"block align 0", patched(32, 0, 2), FMOD_ERR_FORMAT},
      {"0 bits", patched(34, 0, 2), FMOD_ERR_FORMAT},
      {"a second data chunk", good + "data" + std::string(4, '\0'), FMOD_ERR_FORMAT},
  };
  // Every damaged file must also be refused by the full decode and leave pcm.samples empty rather
  // than partly filled.
  for (const Case& c : cases) {
    EXPECT_EQ(checkWavStructure(c.bytes), c.expected) << c.what;
    PcmData pcm;
    EXPECT_NE(decodeWav(c.bytes, pcm), FMOD_OK) << c.what;
    EXPECT_TRUE(pcm.samples.empty()) << c.what;
  }

  // Shapes the structure allows but SDL or the sample bounds refuse.
  PcmData pcm;
  // Bytes 20 and 21 hold the encoding; with 0x55 there, the decode answers FMOD_ERR_FORMAT.
  EXPECT_EQ(decodeWav(patched(20, 0x55, 2), pcm), FMOD_ERR_FORMAT) << "unknown encoding";
  // The 44-byte header alone with a data size of 0: a well-formed file without samples.
  std::string noSamples = good.substr(0, 44);
  setU32(noSamples, 40, 0);
  EXPECT_EQ(decodeWav(noSamples, pcm), FMOD_ERR_FORMAT) << "no samples";
}

// The pages of an Ogg file: offset and length of each.
std::vector<std::pair<size_t, size_t>> oggPages(const std::string& bytes) {
  // Each page is a 27-byte header, then a segment table whose length is header byte 26, then as
  // many data bytes as the table's entries add up to. For example, a page with segments 255 and 10
  // is 27 + 2 + 265 = 294 bytes long. The walk stops once fewer than 27 bytes remain and doesn't
  // check the capture pattern; here it is only given the intact song.
  std::vector<std::pair<size_t, size_t>> pages;
  for (size_t at = 0; at + 27 <= bytes.size();) {
    const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += static_cast<unsigned char>(bytes[at + 27 + i]);
    pages.emplace_back(at, length);
    at += length;
  }
  return pages;
}

// Gives a changed page the checksum it should carry, as a crafted file would.
void resign(std::string& bytes, std::pair<size_t, size_t> page) {
  // Stores the checksum computed over the changed page in its four bytes at offset 22, so the
  // reader meets the altered content rather than a checksum mismatch.
  setU32(bytes, page.first + 22,
         oggPageChecksum(reinterpret_cast<const unsigned char*>(bytes.data()) + page.first, page.second));
}

TEST(AudioDecodingTest, DamagedOggFilesAreRefused) {
  const std::string good = songBytes();
  ASSERT_EQ(checkOggStructure(good), FMOD_OK);
  const auto pages = oggPages(good);
  ASSERT_GE(pages.size(), 4u);
  PcmData pcm;
  struct Case {
    const char* what;
    std::string bytes;
    FMOD_RESULT expected;
  };
  std::string garbageAfter = good + "trailing bytes";
  std::string secondStream = good;
  // Bytes 14 to 17 of a page header hold the stream serial number; one flipped bit gives page 1
  // another stream's number.
  secondStream[pages[1].first + 14] ^= 1;
  resign(secondStream, pages[1]);
  std::string noBeginning = good;
  // Byte 5 of the first page holds its header-type flags; zeroing it removes the
  // beginning-of-stream mark.
  noBeginning[5] = 0;
  resign(noBeginning, pages[0]);
  std::string threeChannels = good;
  // Offset 28 is the 27-byte header plus a one-entry segment table, where the first packet starts.
  // The byte 11 into that packet is set to 3, the case's channel count.
  threeChannels[pages[0].first + 28 + 11] = 3;
  resign(threeChannels, pages[0]);
  std::string tinyBlocks = good;
  // Both four-bit block size exponents become 5.
  tinyBlocks[pages[0].first + 28 + 28] = 0x55;  // 32-sample blocks
  resign(tinyBlocks, pages[0]);
  // The comment count: a huge one made stb_vorbis write outside its memory.
  std::string manyComments = good;
  // Start of page 1's packet data. The vendor length sits 7 bytes in, after the packet type and
  // the six-byte name, and only its low two bytes are read. The comment count follows the vendor
  // text at 11 + vendorLength.
  const size_t comments = pages[1].first + 27 + static_cast<unsigned char>(good[pages[1].first + 26]);
  const uint32_t vendorLength = static_cast<unsigned char>(good[comments + 7]) |
                                static_cast<unsigned char>(good[comments + 8]) << 8;
  setU32(manyComments, comments + 11 + vendorLength, 0x5a000000u);
  resign(manyComments, pages[1]);
  const Case cases[] = {
      {"empty", "", FMOD_ERR_FORMAT},
      {"not Ogg", "RIFF", FMOD_ERR_FORMAT},
      {"cut inside the first page header", good.substr(0, 20), FMOD_ERR_FILE_BAD},
      {"cut inside the first page", good.substr(0, 40), FMOD_ERR_FILE_BAD},
      {"only the first header", good.substr(0, pages[0].second), FMOD_ERR_FORMAT},
      {"cut inside the audio", good.substr(0, good.size() / 2), FMOD_ERR_FILE_BAD},
      {"bytes after the last page", garbageAfter, FMOD_ERR_FILE_BAD},
      {"a page of another stream", secondStream, FMOD_ERR_FORMAT},
      {"no beginning-of-stream page", noBeginning, FMOD_ERR_FORMAT},
      {"three channels", threeChannels, FMOD_ERR_FORMAT},
      {"block sizes below 64", tinyBlocks, FMOD_ERR_FORMAT},
      {"a comment count beyond the packet", manyComments, FMOD_ERR_FORMAT},
  };
  // The structure check and the full decode must agree on each case's result.
  for (const Case& c : cases) {
    EXPECT_EQ(checkOggStructure(c.bytes), c.expected) << c.what;
    EXPECT_EQ(decodeOgg(c.bytes, pcm), c.expected) << c.what;
  }
  // A changed byte anywhere breaks its page's checksum.
  for (size_t at = 5; at < good.size(); at += 97) {
    std::string damaged = good;
    // XOR with 0x5a changes every byte it touches; the step of 97 samples header pages and audio
    // pages alike.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    EXPECT_EQ(checkOggStructure(damaged), FMOD_ERR_FILE_BAD) << "byte " << at;
  }
}

TEST(AudioDecodingTest, CraftedHeadersWithRightChecksumsDecodeWithinBoundsOrAreRefused) {
  // Bytes of the header pages changed and each page signed again, as a crafted file would be:
  // each file is refused or decodes within the bounds, never a crash (the address sanitizer
  // watches the build-asan run). The song is cut after a few pages to keep every decode short.
  const std::string song = songBytes();
  const auto pages = oggPages(song);
  ASSERT_GE(pages.size(), 6u);
  // Six whole pages: the two header pages and a little audio.
  const std::string good = song.substr(0, pages[5].first + pages[5].second);
  PcmData pcm;
  // The cut file must decode by itself, so any refusal below comes from the changed byte.
  ASSERT_EQ(decodeOgg(good, pcm), FMOD_OK);
  const size_t headerEnd = pages[1].first + pages[1].second;
  int decoded = 0;
  // Every byte of the identification page, every eleventh of the comment and setup page.
  for (size_t at = 0; at < headerEnd; at += at < pages[1].first ? 1 : 11) {
    // Resigning writes offsets 22 to 25 again, which would undo a change there and leave the good
    // file.
    if (at >= 22 && at < 26) continue;  // the first page's checksum itself
    std::string crafted = good;
    crafted[at] = static_cast<char>(crafted[at] ^ 0x5a);
    // Only the page holding the changed byte gets a fresh checksum; page p covers [first, first +
    // second).
    for (size_t p = 0; p < 2; ++p) {
      if (at >= pages[p].first && at < pages[p].first + pages[p].second) resign(crafted, pages[p]);
    }
    if (decodeOgg(crafted, pcm) == FMOD_OK) {
      ++decoded;
      EXPECT_LE(pcm.frames, kMaxDecodedFrames);
      EXPECT_EQ(pcm.samples.size(), pcm.frames * pcm.channels);
    }
  }
  EXPECT_GT(decoded, 0) << "changes to the comment text leave the file playable";
}

TEST(AudioDecodingTest, FilesAreReadOnlyWithinTheSizeLimit) {
  std::string bytes;
  const std::string folder = pelmora_test::makeTempDir("pelmora-audio-files");
  EXPECT_EQ(readSoundFile(folder + "/missing.wav", bytes), FMOD_ERR_FILE_NOTFOUND);
  // The folder exists but isn't a readable file; it is reported as not found too.
  EXPECT_EQ(readSoundFile(folder, bytes), FMOD_ERR_FILE_NOTFOUND);
  // A sparse file just over the limit is refused before anything is read.
  const std::string huge = folder + "/huge.wav";
  { std::ofstream(huge, std::ios::binary) << "RIFF"; }
  // truncate extends the 4-byte file, with a hole, to one byte over the limit without writing that
  // many bytes.
  ASSERT_EQ(truncate(huge.c_str(), kMaxSoundFileBytes + 1), 0);
  EXPECT_EQ(readSoundFile(huge, bytes), FMOD_ERR_FILE_BAD);
  EXPECT_TRUE(bytes.empty());

  SoundFileKind kind;
  // The explicit length of 12 keeps the four NUL bytes, which would otherwise end the literal
  // after "RIFF".
  EXPECT_EQ(detectSoundFileKind(std::string("RIFF\0\0\0\0WAVE", 12), kind), FMOD_OK);
  EXPECT_EQ(kind, SoundFileKind::Wav);
  EXPECT_EQ(detectSoundFileKind("OggS", kind), FMOD_OK);
  EXPECT_EQ(kind, SoundFileKind::Ogg);
  // Only the leading tag decides; an ID3 tag, as MP3 files carry, is refused with FMOD_ERR_FORMAT.
  EXPECT_EQ(detectSoundFileKind("ID3\x04 an mp3", kind), FMOD_ERR_FORMAT);
}

}  // namespace
