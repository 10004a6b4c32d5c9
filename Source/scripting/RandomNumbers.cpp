/*
 * Implements the deterministic generator. Each value hashes a little-endian byte key with
 * MurmurHash3 under the seed s + k, then either scales the 32-bit hash into [0, 1] or maps the key
 * into n buckets. Script numbers reach the 32-bit arguments through truncateToInt64 and
 * wrapToUInt32, which clamp out-of-range doubles so the conversion stays defined.
 */
#include "scripting/RandomNumbers.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/Hash.h"

namespace {

constexpr double kHashRange = 4294967295.0;  // 2^32 - 1: both 0 and 1 are reachable
constexpr double kPositionQuantum = 10000000.0;
constexpr uint64_t kValueForSeedOffset = 45237892345ull;
constexpr uint32_t kIntegerForSeedOffset = 1424441253u;
constexpr uint32_t kTextSeed = 123;

// The bytes are written lowest first, so the hashed key is the same on hosts of either byte order.
void storeLittleEndian64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t hashBytes(const unsigned char* bytes, int length, uint32_t seed) {
  uint32_t hash = 0;
  murmurHash3_x86_32(bytes, length, seed, &hash);
  return hash;
}

uint32_t hash64(uint64_t key, uint32_t seed) {
  unsigned char bytes[8];
  storeLittleEndian64(bytes, key);
  return hashBytes(bytes, 8, seed);
}

// Truncation toward zero into the signed 64-bit range; the conversion of a double outside it is
// undefined, so such values are clamped (not-a-number becomes 0).
int64_t truncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  // Example: 1e19 clamps to the int64 maximum, which wrapToUInt32 turns into 4294967295; -1e19
  // clamps to the minimum and wraps to 0.
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

uint32_t RandomNumberGenerator::seedFromText(const std::string& text) {
  return hashBytes(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                   kTextSeed);
}

uint32_t RandomNumberGenerator::wrapToUInt32(double number) {
  // Keeps the low 32 bits of the two's-complement value: -1.5 truncates to -1 and gives
  // 4294967295, while 4294967296.7 truncates to 4294967296 and gives 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(truncateToInt64(number)));
}

double RandomNumberGenerator::valueForPosition(double x, double y, double z, uint32_t k) const {
  unsigned char key[24];
  // Example: x = 0.12345678 becomes 1234567; negative coordinates are stored in two's complement,
  // so -0.5 and 0.5 give different keys.
  storeLittleEndian64(key, static_cast<uint64_t>(truncateToInt64(x * kPositionQuantum)));
  storeLittleEndian64(key + 8, static_cast<uint64_t>(truncateToInt64(y * kPositionQuantum)));
  storeLittleEndian64(key + 16, static_cast<uint64_t>(truncateToInt64(z * kPositionQuantum)));
  return hashBytes(key, 24, seed + k) / kHashRange;
}

double RandomNumberGenerator::valueForUniqueID(uint64_t uniqueID, uint32_t k) const {
  return hash64(uniqueID, seed + k) / kHashRange;
}

double RandomNumberGenerator::valueForSeed(uint32_t k) const {
  // The key is formed in 64 bits, so the seed plus the offset does not wrap here, unlike the
  // 32-bit sum in integerForSeed.
  return hash64(static_cast<uint64_t>(seed) + kValueForSeedOffset, seed + k) / kHashRange;
}

std::optional<uint32_t> RandomNumberGenerator::integerForUniqueID(uint64_t uniqueID, uint32_t k,
                                                                  uint32_t n) const {
  if (n == 0) return std::nullopt;
  return murmurHash3Bucket(uniqueID, seed + k, n);
}

std::optional<uint32_t> RandomNumberGenerator::integerForSeed(uint32_t k, uint32_t n) const {
  if (n == 0) return std::nullopt;
  uint32_t key = seed + kIntegerForSeedOffset;
  return murmurHash3Bucket(static_cast<uint64_t>(key), seed + k, n);
}

std::string RandomNumberGenerator::randomHashString() const {
  auto nanoseconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
  // Both numbers go in as hexadecimal with no separator, so 255 ns and seed 16 give the text
  // "ff10".
  return sha1Hex(fmt::format("{:x}{:x}", nanoseconds, seed));
}
