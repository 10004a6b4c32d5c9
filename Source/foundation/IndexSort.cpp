#include "foundation/IndexSort.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// The bits of a double as an unsigned key in the order of the values: negative values have every
// bit flipped, the others only the sign bit. Every NaN maps above +infinity.
uint64_t orderedBits(double value) {
  if (std::isnan(value)) return ~uint64_t(0);
  const uint64_t bits = std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
}

}  // namespace

void sortAllIndicesByValue(const std::vector<double>& values, std::vector<uint32_t>& indices) {
  const size_t n = indices.size();
  if (n < 2) return;
  // Each key: the value's leading bits above, the entry's position in the low bits.
  const int positionBits = std::bit_width(uint64_t(n - 1));
  const uint64_t positionMask = (uint64_t(1) << positionBits) - 1;
  thread_local std::vector<uint64_t> keys;
  thread_local std::vector<uint32_t> incoming;
  keys.resize(n);
  for (size_t k = 0; k < n; ++k) keys[k] = (orderedBits(values[indices[k]]) & ~positionMask) | uint64_t(k);
  std::sort(keys.begin(), keys.end());
  incoming.assign(indices.begin(), indices.end());
  const auto byValue = [&values](uint32_t a, uint32_t b) {
    return orderedBits(values[a]) < orderedBits(values[b]);
  };
  // Keys whose leading bits tie are in position order: a stable sort by the full value mends them.
  size_t runStart = 0;
  for (size_t k = 0; k < n; ++k) {
    indices[k] = incoming[keys[k] & positionMask];
    if (k + 1 == n || (keys[k + 1] & ~positionMask) != (keys[k] & ~positionMask)) {
      if (k > runStart) {
        std::stable_sort(indices.begin() + std::ptrdiff_t(runStart), indices.begin() + std::ptrdiff_t(k + 1), byValue);
      }
      runStart = k + 1;
    }
  }
}
