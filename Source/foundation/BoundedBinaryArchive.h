#pragma once
// A binary input archive over bytes that came from outside (a peer, a file, a database).
//
// It reads exactly what cereal's BinaryOutputArchive writes, but every read is checked against the
// bytes left, and every element count or string length is checked against the bytes left before
// the container is sized, so a damaged or hostile count fails with a cereal::Exception instead of
// allocating without bound. Callers catch the exception and drop the data with an "ERROR:" line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>

class BoundedBinaryInputArchive
    : public cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision> {
 public:
  BoundedBinaryInputArchive(const void* data, size_t size)
      : cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>(this),
        next_(static_cast<const unsigned char*>(data)),
        left_(size) {}
  // The archive reads the bytes in place: they must outlive it.
  explicit BoundedBinaryInputArchive(const std::string& bytes)
      : BoundedBinaryInputArchive(bytes.data(), bytes.size()) {}
  explicit BoundedBinaryInputArchive(std::string&& bytes) = delete;

  void loadBinary(void* const out, size_t size) {
    if (size > left_)
      throw cereal::Exception("Failed to read " + std::to_string(size) + " bytes: only " +
                              std::to_string(left_) + " left");
    if (size) std::memcpy(out, next_, size);
    next_ += size;
    left_ -= size;
  }

  size_t bytesLeft() const { return left_; }

 private:
  const unsigned char* next_;
  size_t left_;
};

namespace cereal {

template <class T>
inline typename std::enable_if<std::is_arithmetic<T>::value, void>::type CEREAL_LOAD_FUNCTION_NAME(
    BoundedBinaryInputArchive& archive, T& value) {
  archive.loadBinary(std::addressof(value), sizeof(value));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& archive, NameValuePair<T>& pair) {
  archive(pair.value);
}

// Every element and every byte of a string takes at least one byte of input, so a count larger
// than the bytes left cannot be right.
template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& archive, SizeTag<T>& tag) {
  archive(tag.size);
  if (static_cast<uint64_t>(tag.size) > archive.bytesLeft())
    throw Exception("Count " + std::to_string(static_cast<uint64_t>(tag.size)) + " exceeds the " +
                    std::to_string(archive.bytesLeft()) + " bytes left");
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& archive, BinaryData<T>& data) {
  archive.loadBinary(data.data, static_cast<size_t>(data.size));
}

namespace traits {
namespace detail {
template <>
struct get_output_from_input<BoundedBinaryInputArchive> {
  using type = BinaryOutputArchive;
};
}  // namespace detail
}  // namespace traits

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(BoundedBinaryInputArchive)
