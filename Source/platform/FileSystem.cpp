/*
 * Wraps POSIX calls for the engine's file work: attribute checks, whole-file reads and fsynced
 * writes, rename and unlink, recursive removal through directory descriptors, listing, and
 * starting detached programs. Most failures come back as return values or result codes, with errno
 * kept for the caller. The file reads and writes retry on EINTR. Children of spawnDetached are
 * reaped on a detached engine thread.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/EngineThread.h"

extern char** environ;

namespace platform {

PathAttributes pathAttributes(const std::string& path) {
  PathAttributes attributes;
  struct stat info {};
  // lstat does not follow a final link, so a link is seen as a link here; a path that cannot be
  // examined returns the untouched defaults.
  if (lstat(path.c_str(), &info) != 0) return attributes;
  attributes.exists = true;
  const auto isSpecialMode = [](mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
  };
  if (S_ISDIR(info.st_mode)) {
    attributes.isDirectory = true;
  } else if (S_ISREG(info.st_mode)) {
    attributes.size = static_cast<int64_t>(info.st_size);
  } else if (S_ISLNK(info.st_mode)) {
    attributes.isSymLink = true;
    struct stat target {};
    if (stat(path.c_str(), &target) == 0) {
      if (S_ISDIR(target.st_mode)) attributes.isDirectory = true;
      if (S_ISREG(target.st_mode)) attributes.size = static_cast<int64_t>(target.st_size);
      attributes.isSpecial = isSpecialMode(target.st_mode);
    }
  } else {
    attributes.isSpecial = isSpecialMode(info.st_mode);
  }
  return attributes;
}

ReadResult readWholeFile(const std::string& path, std::string& contents) {
  contents.clear();
  int fd;
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ReadResult::OpenFailed;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return ReadResult::ReadFailed;
  }
  // Only regular files are read, so a device or FIFO never feeds the read loop.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return ReadResult::NotRegularFile;
  }
  // st_size is only a hint: the loop reads until read returns 0, so a file that changes size
  // meanwhile is read as it then is.
  if (info.st_size > 0) contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A failed read leaves contents empty rather than partial.
      contents.clear();
      close(fd);
      return ReadResult::ReadFailed;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ReadResult::Read;
}

bool sameFileSystemObject(const std::string& first, const std::string& second) {
  struct stat a {}, b {};
  // Both paths are followed through links, so a link and its target compare equal; device and
  // inode together identify the object.
  if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

WriteResult writeWholeFileSynced(const std::string& path, const std::string& contents,
                                 int* errorNumber) {
  int fd;
  do {
    // O_TRUNC empties an existing file at open, so after a failed write it holds only part of the
    // contents.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errorNumber) *errorNumber = errno;
    return WriteResult::OpenFailed;
  }
  const char* data = contents.data();
  size_t left = contents.size();
  int failure = 0;
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write with bytes still left is reported as EIO so the loop cannot spin.
    if (written <= 0) {
      failure = written < 0 ? errno : EIO;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The data must be on the disk before a rename makes this file the target.
  if (!failure && fsync(fd) != 0) failure = errno;
  // An interrupted close is not counted as a failure, since fsync has already succeeded by then.
  if (close(fd) != 0 && !failure && errno != EINTR) failure = errno;
  if (failure) {
    if (errorNumber) *errorNumber = failure;
    return WriteResult::WriteFailed;
  }
  return WriteResult::Written;
}

bool renamePath(const std::string& source, const std::string& destination) {
  return rename(source.c_str(), destination.c_str()) == 0;
}

bool removeFileEntry(const std::string& path) { return unlink(path.c_str()) == 0; }

namespace {

// Empties the folder open as `folder` (the descriptor is taken over and closed). Each entry is
// examined and removed relative to that descriptor; a sub-folder is entered only through openat
// with O_NOFOLLOW, so a link put in its place is never followed, only removed.
void removeFolderContents(int folder) {
  DIR* directory = fdopendir(folder);
  if (!directory) {
    close(folder);
    return;
  }
  // Names are collected first and removed afterwards, so deleting entries cannot disturb the
  // readdir walk.
  std::vector<std::string> names;
  while (dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        removeFolderContents(child);
        // The sub-folder is emptied first because AT_REMOVEDIR only removes an empty folder.
        if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) continue;
      }
      // Replaced by something else since it was examined: remove that as an entry, if it is one.
      if (errno == ENOTDIR || errno == ELOOP) unlinkat(folder, name.c_str(), 0);
    } else {
      unlinkat(folder, name.c_str(), 0);
    }
  }
  closedir(directory);
}

}  // namespace

bool removeDirectoryTree(const std::string& pathGiven) {
  // "link/" would name the folder the link points to.
  std::string path = pathGiven;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  // A link given as the tree is removed itself; its target is left alone.
  if (S_ISLNK(info.st_mode)) return unlink(path.c_str()) == 0;
  if (!S_ISDIR(info.st_mode)) return false;
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    // Swapped for a link after the check: remove the link.
    const bool swapped = (errno == ELOOP || errno == ENOTDIR) && lstat(path.c_str(), &info) == 0 &&
                         S_ISLNK(info.st_mode);
    return swapped && unlink(path.c_str()) == 0;
  }
  removeFolderContents(folder);
  // rmdir fails when any entry could not be removed, so false can mean a partly emptied tree.
  return rmdir(path.c_str()) == 0;
}

bool makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool listDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* directory = opendir(path.c_str());
  if (!directory) return false;
  while (dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  closedir(directory);
  return true;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Log files, databases and sockets stay with the engine.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signals blocked, whatever mask the calling thread holds.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  int result = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    // posix_spawnp returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = result;
    return false;
  }
  // A detached engine thread waits for the child so it does not linger as a zombie, retrying
  // waitpid on EINTR.
  startEngineThread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string desktopOpenArgument(const std::string& path) {
  // A path starting with '-' could be read as an option by the opened program, so "-x" becomes
  // "./-x".
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

bool openWithDesktop(const std::string& path) {
  return spawnDetached("xdg-open", {desktopOpenArgument(path)});
}

std::string errorText(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  return strerror_r(errorNumber, buffer, sizeof buffer);
}

}  // namespace platform
