#pragma once
// Entries that a copy or an archive of a folder must never read through (symbolic links wherever
// they point, named pipes), as a table of cases shared by the tests of copies, of the world's
// mods and of the bug report, and a search for bytes that came from outside a folder.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelmora_test {

// The paths (below `folder`, sorted) of the regular files below it whose bytes hold `text`; a
// link to a file counts as the file it points to, a pipe or device is never opened.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& text);

// Bytes no file of a test tree holds unless they were read from outside it.
inline constexpr const char* kOutsideMarker = "bytes-from-outside-the-folder-5e1c";

// Holds the write end of a named pipe for a moment with the marker in it, so that code which
// opens the pipe to read it gets the marker and an end instead of waiting for a writer for ever.
class PipeFeeder {
 public:
  explicit PipeFeeder(const std::string& path);
  ~PipeFeeder();
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

 private:
  std::function<void()> stop;
  std::thread closer;
};

// An entry below a folder that a copy or an archive of it never reads through, placed by `place`
// below `folder`. `outside` is a folder beside it that `place` fills with files holding
// kOutsideMarker ("secret.txt" and "folder/secret.txt"); the tree must hold a file "a.txt" and a
// folder "sub". A pipe's case returns its feeder, to be kept while the code under test runs.
struct UnreadableEntry {
  const char* name;
  std::string entry;  // its path below the folder
  const char* kind;   // "a symbolic link" or "a named pipe, device or socket"
  std::function<std::unique_ptr<PipeFeeder>(const std::string& folder, const std::string& outside)> place;
};
// A link to a file outside, a link to a folder outside, a dangling link, a link that stays
// inside, a named pipe.
const std::vector<UnreadableEntry>& unreadableEntries();

}  // namespace pelmora_test
