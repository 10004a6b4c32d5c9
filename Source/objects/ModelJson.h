#pragma once
// The JSON library of the model reader, configured in this one place: every use of rapidjson in
// the objects subsystem includes this header instead of rapidjson's own.
//
// - A failed internal check of the library (a missing member, a value of the wrong kind, an index
//   past the end of an array) throws ModelFileError with the text
//   "rapidjson internal assertion failure: <expression>", which the reader reports for the file.
// - The library lives in its own namespace here (pelmora_rapidjson), so its code, compiled with
//   the throwing check, never meets another translation unit's copy compiled with the standard
//   assert() (the renderer's tests use that one; cereal carries a copy of its own under other
//   names).
// - Documents are parsed iteratively (kModelJsonParseFlags), so deep nesting in a file cannot
//   exhaust the stack; the default pool allocator frees a document without recursion.

#ifdef RAPIDJSON_RAPIDJSON_H_
#error "objects/ModelJson.h must come before any other include of rapidjson"
#endif

#include <stdexcept>
#include <string>

// A problem with one model file: what rapidjson's checks report, and what the reader's own bounds
// and index checks find. what() is the reason given in the file's failure line.
class ModelFileError : public std::runtime_error {
 public:
  explicit ModelFileError(const std::string& reason) : std::runtime_error(reason) {}
};

#define RAPIDJSON_NAMESPACE pelmora_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace pelmora_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
#define RAPIDJSON_ASSERT(x)      \
  ((x) ? static_cast<void>(0) \
       : throw ::ModelFileError("rapidjson internal assertion failure: " #x))

#include <rapidjson/document.h>

namespace model_json = pelmora_rapidjson;

inline constexpr unsigned kModelJsonParseFlags = model_json::kParseIterativeFlag;
