#pragma once
// Deterministic hashes that every side of a game computes alike, and the index sort.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// MurmurHash3, x86 32-bit variant, as the public reference algorithm defines it.
void murmurHash3_x86_32(const void* key, int length, uint32_t seed, void* out);

// MurmurHash3 x86_32 of the key's eight little-endian bytes, modulo n (n >= 1).
uint32_t murmurHash3Bucket(uint64_t key, uint32_t seed, uint32_t n);

// Standard SHA-1. final() returns 40 lower-case hex digits and resets the object for reuse.
class SHA1 {
 public:
  SHA1();
  // Consumes the stream to its end.
  void update(std::istream& input);
  std::string final();

 private:
  void reset();
  void processBlock(const unsigned char* block);

  uint32_t state[5];
  std::string pending;  // fewer than 64 bytes between calls
  uint64_t blockCount;
};

// SHA-1 of the bytes of `text` as 40 lower-case hex digits.
std::string sha1Hex(const std::string& text);

// Sorts indices[left..right] (inclusive) so that the values they select ascend; not stable.
// A range with right < left is left untouched.
void sortIndicesByValue(const std::vector<double>& values, std::vector<uint32_t>& indices, int left,
                        int right);
