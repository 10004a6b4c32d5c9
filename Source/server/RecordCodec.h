#pragma once
// The one way the server turns cereal records into bytes and back: the message codecs and the
// stored records of the world database use these two.
//
// Encoding writes the fields in order into one fresh binary archive, so a versioned record type
// carries its class version once, before its first occurrence. Decoding reads bytes that came
// from outside (a peer, a database) through BoundedBinaryInputArchive: every count and length is
// checked against the bytes left before anything is allocated and nothing past the bytes is read.
// The two plain ones do not log: callers say what failed in their own words. Stored records use
// encodeRecordLogged, which says it the one way the database records share. Include this only in .cpp files (it
// brings in cereal's archives and container types).

#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "foundation/BoundedBinaryArchive.h"
#include "foundation/Log.h"

namespace record_codec_detail {

// A stream buffer that appends what is written to a string.
class AppendBuffer : public std::streambuf {
 public:
  std::string* out = nullptr;

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    out->append(bytes, static_cast<size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out->push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

// One appending stream per thread: making a stream (its locale) costs more than a small record.
// A record whose fields encode another record on the way uses a stream of its own.
struct ThreadStream {
  AppendBuffer buffer;
  std::ostream stream{&buffer};
  bool busy = false;
};

inline ThreadStream& threadStream() {
  thread_local ThreadStream stream;
  return stream;
}

template <class... T>
void writeFields(std::ostream& stream, const T&... fields) {
  cereal::BinaryOutputArchive archive(stream);
  archive(fields...);
}

}  // namespace record_codec_detail

// Writes the bytes of the fields into `out`, replacing what it held; false, with `out` empty and the
// reason in `error`, when the archive failed (only a failing stream can cause it). `out` keeps its
// capacity, so a buffer reused for every record of a kind allocates only while it grows.
template <class... T>
bool encodeRecordFieldsInto(std::string& out, std::string& error, const T&... fields) {
  using namespace record_codec_detail;
  out.clear();
  ThreadStream& shared = threadStream();
  try {
    if (shared.busy) {
      AppendBuffer buffer;
      buffer.out = &out;
      std::ostream stream(&buffer);
      writeFields(stream, fields...);
    } else {
      struct Hold {
        ThreadStream& s;
        ~Hold() {
          s.busy = false;
          s.buffer.out = nullptr;
        }
      } hold{shared};
      shared.busy = true;
      shared.buffer.out = &out;
      writeFields(shared.stream, fields...);
    }
  } catch (const std::exception& failure) {
    error = failure.what();
    out.clear();
    return false;
  }
  return true;
}

// The bytes of the fields; "" with the reason in `error` when the archive failed.
template <class... T>
std::string encodeRecordFields(std::string& error, const T&... fields) {
  std::string bytes;
  encodeRecordFieldsInto(bytes, error, fields...);
  return bytes;
}

// Reads the fields in order from the bytes alone; false with the reason in `error`. On a failure
// the fields may hold part of what was read. Bytes after the last field are ignored.
template <class... T>
bool decodeRecordFields(std::string_view bytes, std::string& error, T&... fields) {
  try {
    BoundedBinaryInputArchive archive(bytes.data(), bytes.size());
    archive(fields...);
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
  return true;
}

// Writes the record's bytes into `out` (as encodeRecordFieldsInto); false, with `out` empty, after
// logging "ERROR:Failed to serialize <name> - <reason>" when the archive failed.
template <class R>
bool encodeRecordLoggedInto(std::string& out, const R& record, const char* name) {
  std::string error;
  if (encodeRecordFieldsInto(out, error, record)) return true;
  VXLog("ERROR:Failed to serialize %s - %s", name, error.c_str());
  return false;
}

// The record's bytes; "" after logging as encodeRecordLoggedInto does.
template <class R>
std::string encodeRecordLogged(const R& record, const char* name) {
  std::string bytes;
  encodeRecordLoggedInto(bytes, record, name);
  return bytes;
}
