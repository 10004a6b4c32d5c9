#pragma once
// The POSIX calls behind the engine's file operations. Paths are UTF-8 byte strings, used as they
// are. Nothing here logs; callers decide what a failure means.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a path is, without following a symbolic link to decide whether it exists or is a link.
struct PathAttributes {
  bool exists = false;
  // A directory, or a symbolic link to one (such a link is both, like a directory link elsewhere).
  bool isDirectory = false;
  bool isSymLink = false;
  // A named pipe, a device or a socket, or a symbolic link to one: never opened to be read as a
  // file (a pipe would wait for a writer, a device may never end).
  bool isSpecial = false;
  // Size in bytes of a regular file (followed through a link); 0 for directories and anything else.
  int64_t size = 0;
};

PathAttributes pathAttributes(const std::string& path);

enum class ReadResult {
  Read,            // the whole file is in `contents`
  OpenFailed,      // missing, no access, or a dangling link
  NotRegularFile,  // a folder, FIFO, socket or device: never read (a FIFO would block, a device
                   // such as /dev/zero would never end)
  ReadFailed       // an error while reading
};

// Reads a regular file whole (following a symbolic link to one). `contents` is empty unless the
// result is Read. Never blocks on a FIFO: it is opened without waiting for a writer and refused.
ReadResult readWholeFile(const std::string& path, std::string& contents);

// True when both paths exist and name the same file or folder (after following links), for
// example a path and a hard link or symbolic link to it.
bool sameFileSystemObject(const std::string& first, const std::string& second);

enum class WriteResult {
  Written,     // every byte written, flushed to the disk and the file closed
  OpenFailed,  // the file could not be created or truncated; nothing was written
  WriteFailed  // the file was opened but writing, syncing or closing failed; it may be partial
};

// Creates or truncates `path`, writes `contents`, fsyncs and closes it.
WriteResult writeWholeFileSynced(const std::string& path, const std::string& contents,
                                 int* errorNumber = nullptr);

// rename(2): replaces an existing destination file atomically. False on failure.
bool renamePath(const std::string& source, const std::string& destination);
// unlink(2): deletes a file or a symbolic link (never what the link points to).
bool removeFileEntry(const std::string& path);
// Deletes a folder tree without ever following a symbolic link: a link (at `path` itself or
// anywhere inside) is removed as a link, and what it points to is never touched, even when a
// folder is swapped for a link while the tree is being removed (every step is relative to an
// open folder handle, opened without following links). True when `path` itself is gone at the
// end; a path that is neither a folder nor a link gives false and is left alone. Entries that can
// be deleted are gone even when the result is false.
bool removeDirectoryTree(const std::string& path);
// mkdir(2) of one directory (mode 0777 less the umask).
bool makeDirectory(const std::string& path);

// Entry names in the order the system enumerates them, without "." and "..". False (and no
// names) when the path is missing or not a directory.
bool listDirectory(const std::string& path, std::vector<std::string>& names);

// Starts `program` (looked up in PATH) with exactly the given arguments, never through a shell.
// The child does not inherit the engine's open files and is reaped in the background, so no
// zombie is left and the caller never waits for it. False when it could not be started.
bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments);

// The argument handed to the desktop opener for a path: a relative path starting with '-' gets
// "./" in front, so the opener can never read it as an option.
std::string desktopOpenArgument(const std::string& path);
// Asks the desktop (xdg-open) to open a file or folder with its default application.
bool openWithDesktop(const std::string& path);

std::string errorText(int errorNumber);

}  // namespace platform
