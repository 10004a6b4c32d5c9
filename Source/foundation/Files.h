#pragma once
// Files and directories. Paths are UTF-8. None of these throws.
//
// Files written whole go to "<path>.tmp" first and are renamed onto the path only once complete
// and on the disk, so a crash or a kill leaves either the old file or the new one. A reader that
// cannot open a path but finds its ".tmp" takes that file up in its place.

#include <cstdint>
#include <string>
#include <vector>

// The whole file as bytes (zero bytes included). When the path cannot be opened and "<path>.tmp"
// exists, that file is first moved onto the path. Empty when nothing can be read. Only regular
// files are read: a folder, FIFO, socket or device gives "" with an "ERROR:" line at once (it is
// never waited on or read without end).
std::string getFileContents(const std::string& path);

// What replacing a file's contents came to.
enum class ReplaceResult {
  Replaced,
  OpenFailed,   // "<path>.tmp" could not be created; nothing was touched
  WriteFailed,  // writing, syncing or closing failed; the partial "<path>.tmp" was removed
  RenameFailed, // the complete "<path>.tmp" could not replace the path (for example a folder
                // stands there); it was removed and the target is as it was
};
// Writes `contents` to "<path>.tmp", syncs it to the disk and moves it onto `path`, so that a
// reader sees the old file or the new one, never a mixture. `errorNumber` receives errno on a
// failure. Logs nothing.
ReplaceResult replaceFileContents(const std::string& path, const std::string& contents,
                                  int* errorNumber = nullptr);

// Writes `contents` to "<path>.tmp", then moves it onto `path`; true when the path holds the new
// contents. When the temporary file cannot be created nothing happens (false, silently); when
// writing it or moving it into place fails, an "ERROR:" line is logged, the temporary file is
// removed and the target is left as it was.
bool writeToFile(const std::string& path, const std::string& contents);

// Moves `source` onto `destination`, replacing an existing destination file in one atomic step.
// Failures are ignored (a missing source leaves the destination untouched).
void moveFileAtPathToPath(const std::string& source, const std::string& destination);

// Deletes a file or a symbolic link (never its target); true when it was deleted.
bool removeFile(const std::string& path);

// Deletes a directory tree without ever following a symbolic link: a link given as `path` is
// removed as a link (true when it was), a link inside the tree likewise, and what a link points to
// is never touched. True when the directory itself was deleted at the end. Entries that can be
// deleted are gone even when the result is false.
bool removeDirectory(const std::string& path);

// Entry names (UTF-8) in the order the system lists them, without "." and "..". Empty for a
// missing path or a path that is not a directory.
std::vector<std::string> getDirectoryContents(const std::string& path);

// Size in bytes of the file at `path` (0 for a directory); -1 when the path does not exist.
int64_t fileSizeAtPath(const std::string& path);

// True when the path is a directory (or a symbolic link to one).
bool isDirectoryAtPath(const std::string& path);
// True when the path itself is a symbolic link.
bool isSymLinkAtPath(const std::string& path);
// True when anything exists at the path (a dangling symbolic link included).
bool fileExistsAtPath(const std::string& path);

// Creates every missing directory of `path` after its first component, logging "mkdir:<dir>" for
// each; a directory that cannot be created is logged as an error and the rest are still tried.
void createDirectoriesIfNeededForDirPath(const std::string& path);
// The same for the folder that holds the file at `path`.
void createDirectoriesIfNeededForFilePath(const std::string& path);

// Hands a file or folder to the desktop to open with its default application; does not wait.
void openFile(const std::string& path);
