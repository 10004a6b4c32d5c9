#pragma once
// Hash-based pseudo-random numbers that come out the same on the server and on every client.
//
// Every value is a pure function of the generator's seed, a seed argument k given by the caller
// and a position, an identifier or nothing else, hashed with MurmurHash3 (x86, 32-bit). The main
// thread's generator is seeded from the player's identifier, the logic thread's and the server's
// from the world's seed text (seedFromText), so both sides of one world agree. Only
// randomHashString is not deterministic.
//
// Arithmetic on seeds is unsigned 32-bit and wraps. The object holds only its seed, so its methods
// are safe on any thread.

#include <cstdint>
#include <optional>
#include <string>

class RandomNumberGenerator {
 public:
  explicit RandomNumberGenerator(uint32_t seed = 0) : seed(seed) {}

  // The 32-bit seed of a text: MurmurHash3 of its bytes with seed 123.
  static uint32_t seedFromText(const std::string& text);

  // A script number taken as an unsigned 32-bit integer (modulo 2^32, after truncation toward
  // zero). Not-a-number gives 0; values beyond the 64-bit range are clamped first.
  static uint32_t wrapToUInt32(double number);

  uint32_t getSeed() const { return seed; }
  // A world seeds the main thread's generator with its own seed when it learns it.
  void setSeed(uint32_t value) { seed = value; }

  // A number in [0, 1] for a position in planet radii: each coordinate is quantised to 1e-7
  // (multiplied by 10000000.0 and truncated toward zero), hashed with seed s + k.
  double valueForPosition(double x, double y, double z, uint32_t k) const;
  // A number in [0, 1] for an object identifier, hashed with seed s + k.
  double valueForUniqueID(uint64_t uniqueID, uint32_t k) const;
  // A number in [0, 1] that depends only on the generator's seed and k.
  double valueForSeed(uint32_t k) const;

  // An integer in [0, n) for an identifier, or nullopt when n is 0 (there is no such integer;
  // script bindings raise kZeroCountError instead of dividing by zero).
  std::optional<uint32_t> integerForUniqueID(uint64_t uniqueID, uint32_t k, uint32_t n) const;
  // An integer in [0, n) that depends only on the generator's seed and k; nullopt when n is 0.
  std::optional<uint32_t> integerForSeed(uint32_t k, uint32_t n) const;

  // 40 lower-case hexadecimal digits: SHA-1 of the monotonic clock in nanoseconds and the seed.
  std::string randomHashString() const;

  static constexpr const char* kZeroCountError = "count must be at least 1";

 private:
  uint32_t seed;
};
