#pragma once
// Expected byte layouts spelled out field by field, as cereal's binary archive writes them
// (little-endian, no padding; text as a u64 count and its bytes).

#include <cstdint>
#include <string>

namespace wire_bytes {

template <typename T>
std::string raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}
inline std::string u8(uint8_t value) { return raw(value); }
inline std::string u16(uint16_t value) { return raw(value); }
inline std::string u32(uint32_t value) { return raw(value); }
inline std::string u64(uint64_t value) { return raw(value); }
inline std::string text(const std::string& value) { return u64(value.size()) + value; }

}  // namespace wire_bytes
