/*
 * Checks the hash helpers against independent references. MurmurHash3 x86_32 is compared with
 * fixed vectors and with a byte-by-byte reimplementation. The bucket function is compared with
 * that reimplementation applied to a key's little-endian bytes. SHA-1 is compared with standard
 * vectors and with OpenSSL, including accumulation across updates. The index sort is checked by
 * whether its output is a permutation in non-decreasing value order, and by its handling of
 * bounds.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>

#include "foundation/Hash.h"

namespace {

// A second, deliberately plain MurmurHash3 x86_32, written from the algorithm's description:
// byte by byte, with no shared helpers.
uint32_t referenceMurmur(const std::string& key, uint32_t seed) {
  // Called only with r of 13 and 15, so the shift by 32 - r never reaches 32.
  auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  uint32_t h = seed;
  size_t n = key.size();
  // The length rounded down to a multiple of 4. For example, n = 7 gives full = 4 and a 3-byte
  // tail.
  size_t full = n - n % 4;
  for (size_t i = 0; i < full; i += 4) {
    uint32_t k = 0;
    // Assembles each block from byte 3 down to byte 0, so the block is read little-endian whatever
    // the host's byte order.
    for (int b = 3; b >= 0; --b) k = (k << 8) | static_cast<uint8_t>(key[i + b]);
    k = rotl(k * 0xcc9e2d51u, 15) * 0x1b873593u;
    h = rotl(h ^ k, 13) * 5u + 0xe6546b64u;
  }
  uint32_t k = 0;
  // Folds the tail from its last byte down, so key[full] lands in the lowest byte. For example,
  // the tail "\x21\x43\x65" gives k = 0x00654321.
  for (size_t i = n; i > full; --i) k = (k << 8) | static_cast<uint8_t>(key[i - 1]);
  // The tail is mixed in only when there is one; with an empty tail, h is unchanged here.
  if (n % 4) h ^= rotl(k * 0xcc9e2d51u, 15) * 0x1b873593u;
  h ^= static_cast<uint32_t>(n);
  h = (h ^ (h >> 16)) * 0x85ebca6bu;
  h = (h ^ (h >> 13)) * 0xc2b2ae35u;
  return h ^ (h >> 16);
}

uint32_t murmur(const std::string& key, uint32_t seed) {
  uint32_t out = 0;
  // The library function takes the length as an int and writes the result through a pointer.
  murmurHash3_x86_32(key.data(), static_cast<int>(key.size()), seed, &out);
  return out;
}

TEST(MurmurHash3, MatchesPublishedValues) {
  struct Case {
    std::string key;
    uint32_t seed, expected;
  };
  // Covers the empty key under several seeds and every tail length from 0 to 3.
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514e28b7},
      {"", 0xffffffff, 0x81f16f39},
      {std::string(4, '\0'), 0, 0x2362f9de},
      {"\xff\xff\xff\xff", 0, 0x76293b50},
      {"\x21\x43\x65\x87", 0, 0xf55b516b},
      {"\x21\x43\x65\x87", 0x5082edee, 0x2362f9de},
      {"\x21\x43\x65", 0, 0x7e4a8634},
      {"\x21\x43", 0, 0xa0f7b07a},
      {"\x21", 0, 0x72661cf4},
      {std::string(3, '\0'), 0, 0x85f0b427},
      {std::string(2, '\0'), 0, 0x30f4c306},
      {std::string(1, '\0'), 0, 0x514e28b7},
      {"aaaa", 0x9747b28c, 0x5a97808a},
      {"aaa", 0x9747b28c, 0x283e0130},
      {"aa", 0x9747b28c, 0x5d211726},
      {"a", 0x9747b28c, 0x7fa09ea6},
      {"abcd", 0x9747b28c, 0xf0478627},
      {"abc", 0x9747b28c, 0xc84a62dd},
      {"ab", 0x9747b28c, 0x74875592},
      {"Hello, world!", 0x9747b28c, 0x24884cba},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2fa826cd},
  };
  for (const Case& c : cases)
    EXPECT_EQ(murmur(c.key, c.seed), c.expected) << "key of " << c.key.size() << " bytes, seed " << c.seed;
}

TEST(MurmurHash3, AgreesWithAPlainImplementationForLengthsZeroToSixteen) {
  std::mt19937 random(7);
  // The seeds include 0 and all ones, and lengths 0 to 16 reach every tail length across up to
  // four full blocks.
  for (uint32_t seed : {0u, 123u, 0x9747b28cu, 0xffffffffu}) {
    for (int length = 0; length <= 16; ++length) {
      std::string key(length, '\0');
      for (char& c : key) c = static_cast<char>(random());
      EXPECT_EQ(murmur(key, seed), referenceMurmur(key, seed)) << "length " << length;
    }
  }
}

TEST(MurmurHash3, BucketHashesTheKeysLittleEndianBytes) {
  const uint64_t keys[] = {0, 1, 0x0123456789abcdefull, ~0ull};
  for (uint64_t key : keys) {
    std::string bytes(8, '\0');
    // Byte i holds bits 8i to 8i+7 of the key, which is the little-endian layout.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(key >> (8 * i));
    for (uint32_t n : {1u, 2u, 7u, 1000u, 0xffffffffu}) {
      // The bucket must equal the hash of those 8 bytes modulo n, including n = 1 and the largest
      // n.
      EXPECT_EQ(murmurHash3Bucket(key, 99, n), referenceMurmur(bytes, 99) % n) << key << " % " << n;
    }
    EXPECT_EQ(murmurHash3Bucket(key, 12345, 1), 0u);
  }
}

std::string opensslSha1(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot digest; size comes back as the digest length, which is 20 bytes for SHA-1.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  // Lowercase hex with the high nibble first, the same format sha1Hex is compared against.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    unsigned char byte = digest[i];
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string text;
    const char* digest;
  };
  // The million-byte input runs through many blocks.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha1Hex(c.text), c.digest) << c.text.size() << " bytes";
}

// Every length across the padding boundaries (55, 56, 63, 64, 65 bytes and beyond), zero bytes
// included, against OpenSSL.
TEST(Sha1, AgreesWithOpenSslForEveryLengthUpTo200) {
  std::mt19937 random(3);
  for (size_t length = 0; length <= 200; ++length) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(random());
    std::string digest = sha1Hex(text);
    EXPECT_EQ(digest, opensslSha1(text)) << length << " bytes";
    // 40 hex characters encode the 20-byte digest.
    EXPECT_EQ(digest.size(), 40u);
  }
}

TEST(Sha1, UpdatesAccumulateAndFinalResets) {
  SHA1 digest;
  std::istringstream first(std::string(70, 'x'));
  std::istringstream second(std::string(100, 'y'));
  digest.update(first);
  digest.update(second);
  // final returns the digest of everything passed to update so far, and resets the state. The
  // second call therefore yields the empty-input digest listed among the vectors above.
  EXPECT_EQ(digest.final(), opensslSha1(std::string(70, 'x') + std::string(100, 'y')));
  EXPECT_EQ(digest.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SortIndicesByValue, OrdersTheRangeByTheValuesItSelects) {
  struct Case {
    std::vector<double> values;
  };
  // One value, all-equal values, strictly descending values, and a mix with duplicates, extreme
  // magnitudes and a negative.
  const Case cases[] = {
      {{5.0}},
      {{2.0, 2.0, 2.0, 2.0, 2.0}},
      {{9.0, 7.0, 5.0, 3.0, 1.0, -1.0}},
      {{0.5, -3.0, 8.25, 0.5, 1e9, -1e-9, 4.0, 4.0, 3.0}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> indices(c.values.size());
    std::iota(indices.begin(), indices.end(), 0u);
    // The bounds are inclusive, so the last index is size - 1.
    sortIndicesByValue(c.values, indices, 0, static_cast<int>(indices.size()) - 1);
    // A sorted copy equal to 0..n-1 shows that the output is a permutation with nothing lost or
    // duplicated.
    std::vector<uint32_t> sorted = indices;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, std::vector<uint32_t>(indices.size()) = [&] {
      std::vector<uint32_t> all(indices.size());
      std::iota(all.begin(), all.end(), 0u);
      return all;
    }()) << "indices must be a permutation";
    for (size_t i = 1; i < indices.size(); ++i)
      EXPECT_LE(c.values[indices[i - 1]], c.values[indices[i]]);
  }

  std::mt19937 random(11);
  std::vector<double> values(5000);
  // 5000 values drawn from only 100 integers force many ties.
  for (double& v : values) v = static_cast<double>(random() % 100);
  std::vector<uint32_t> indices(values.size());
  std::iota(indices.begin(), indices.end(), 0u);
  sortIndicesByValue(values, indices, 0, static_cast<int>(indices.size()) - 1);
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end(),
                             [&](uint32_t a, uint32_t b) { return values[a] < values[b]; }));
}

TEST(SortIndicesByValue, TouchesOnlyItsRangeAndAnEmptyRangeReadsNothing) {
  std::vector<double> values = {4, 3, 2, 1, 0};
  std::vector<uint32_t> indices = {0, 1, 2, 3, 4};
  // The inclusive range 1..3 holds values 3, 2, 1 and reverses to indices 3, 2, 1. Positions 0 and
  // 4 stay as they were.
  sortIndicesByValue(values, indices, 1, 3);
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 3, 2, 1, 4}));

  std::vector<double> none;
  std::vector<uint32_t> noIndices;
  sortIndicesByValue(none, noIndices, 0, -1);  // would read out of range if it looked
  EXPECT_TRUE(noIndices.empty());
  std::vector<uint32_t> bogus = {77, 88};
  // from greater than to is an empty range, so the out-of-range indices 77 and 88 are never used
  // to read values.
  sortIndicesByValue(none, bogus, 1, 0);
  EXPECT_EQ(bogus, (std::vector<uint32_t>{77, 88}));
}

}  // namespace
