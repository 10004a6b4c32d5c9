/*
 * Computes MurmurHash3 32-bit hashes, either of a byte range or of a 64-bit key reduced to a
 * bucket. It also provides a streaming SHA-1 that turns a stream's bytes into a 40-digit hex
 * digest, and an in-place quicksort of an index list by the doubles it selects. Both Murmur paths
 * share mixBlock for each 4-byte word and finalMix for the last step. SHA1 keeps a partial block
 * in pending and a count of compressed blocks. update fills and compresses 64-byte blocks, and
 * final pads the message, compresses the last block, formats the state and resets it.
 */
#include "foundation/Hash.h"

#include <cstring>
#include <sstream>
#include <utility>

namespace {

// r must be 1 to 31, since r = 0 would shift by 32, which is undefined for uint32_t.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Bytes are assembled lowest first, so bytes 01 02 03 04 give 0x04030201 whatever the host's byte
// order.
inline uint32_t readLittleEndian32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
         (uint32_t(bytes[3]) << 24);
}

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t mixBlock(uint32_t h, uint32_t k) {
  k *= kC1;
  k = rotl32(k, 15);
  k *= kC2;
  h ^= k;
  h = rotl32(h, 13);
  return h * 5 + 0xe6546b64;
}

inline uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

void murmurHash3_x86_32(const void* key, int length, uint32_t seed, void* out) {
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const int blocks = length / 4;
  uint32_t h = seed;
  for (int i = 0; i < blocks; ++i) h = mixBlock(h, readLittleEndian32(data + i * 4));

  const uint8_t* tail = data + blocks * 4;
  uint32_t k = 0;
  // The 0 to 3 leftover bytes fold into one word through the fall-through. For example, 3 bytes
  // give tail[2]<<16 ^ tail[1]<<8 ^ tail[0]. That word gets a block's scrambling but not the
  // rotate-multiply-add of h.
  switch (length & 3) {
    case 3:
      k ^= uint32_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= kC1;
      k = rotl32(k, 15);
      k *= kC2;
      h ^= k;
  }
  // Folding in the length before finalMix separates inputs whose full blocks match but whose
  // lengths differ.
  h ^= static_cast<uint32_t>(length);
  h = finalMix(h);
  // The 4 bytes of h go to out in host order, so out must have 4 writable bytes.
  std::memcpy(out, &h, sizeof h);
}

// This equals murmurHash3_x86_32 of the key's 8 little-endian bytes: the low word and then the
// high word as blocks, no tail, and length 8. n must be nonzero, because % 0 is undefined.
uint32_t murmurHash3Bucket(uint64_t key, uint32_t seed, uint32_t n) {
  uint32_t h = seed;
  h = mixBlock(h, static_cast<uint32_t>(key));
  h = mixBlock(h, static_cast<uint32_t>(key >> 32));
  h ^= 8u;
  return finalMix(h) % n;
}

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  state[4] = 0xc3d2e1f0;
  pending.clear();
  blockCount = 0;
}

void SHA1::processBlock(const unsigned char* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t(block[i * 4]) << 24) | (uint32_t(block[i * 4 + 1]) << 16) |
           (uint32_t(block[i * 4 + 2]) << 8) | uint32_t(block[i * 4 + 3]);
  }
  // Each later word of the 80-word schedule is the XOR of four earlier words rotated by one.
  for (int i = 16; i < 80; ++i) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t temp = rotl32(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = temp;
  }
  // The round results are added into the chaining state, which the next block starts from.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void SHA1::update(std::istream& input) {
  char buffer[64];
  for (;;) {
    size_t wanted = 64 - pending.size();
    input.read(buffer, static_cast<std::streamsize>(wanted));
    pending.append(buffer, static_cast<size_t>(input.gcount()));
    // The read leaves the stream failed, so a later update needs a fresh stream; its bytes keep
    // filling the same pending.
    if (!input) break;  // a short read: what it got stays pending
    processBlock(reinterpret_cast<const unsigned char*>(pending.data()));
    ++blockCount;
    pending.clear();
  }
}

std::string SHA1::final() {
  // For example, 1 block and 10 pending bytes give (64 + 10) * 8 = 592 bits.
  const uint64_t totalBits = (blockCount * 64 + pending.size()) * 8;
  std::string block = pending;
  block += static_cast<char>(0x80);
  const size_t usedAfterMarker = block.size();
  block.resize(64, '\0');
  // The 8 length bytes need offsets 56 to 63 free. With 56 pending bytes the marker ends at 57, so
  // the padded block goes alone and a zero block takes the length. With 55 pending bytes one block
  // suffices.
  if (usedAfterMarker > 56) {
    processBlock(reinterpret_cast<const unsigned char*>(block.data()));
    block.assign(64, '\0');
  }
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<char>(totalBits >> (56 - 8 * i));
  processBlock(reinterpret_cast<const unsigned char*>(block.data()));

  static const char kHex[] = "0123456789abcdef";
  std::string digest;
  digest.reserve(40);
  for (uint32_t word : state) {
    // Each word becomes 8 hex digits, high nibble first.
    for (int shift = 28; shift >= 0; shift -= 4) digest += kHex[(word >> shift) & 0xf];
  }
  reset();
  return digest;
}

std::string sha1Hex(const std::string& text) {
  std::istringstream stream(text);
  SHA1 digest;
  digest.update(stream);
  return digest.final();
}

// Partitions around the middle entry's value, recurses into the left part and loops on the right
// part, so only one side deepens the stack.
void sortIndicesByValue(const std::vector<double>& values, std::vector<uint32_t>& indices, int left,
                        int right) {
  while (left < right) {
    int i = left;
    int j = right;
    const double pivot = values[indices[(left + right) / 2]];
    while (i <= j) {
      while (values[indices[i]] < pivot) ++i;
      while (values[indices[j]] > pivot) --j;
      if (i <= j) {
        std::swap(indices[i], indices[j]);
        ++i;
        --j;
      }
    }
    if (left < j) sortIndicesByValue(values, indices, left, j);
    left = i;
  }
}
