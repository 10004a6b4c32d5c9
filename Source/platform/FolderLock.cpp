/*
 * Takes a process-wide flock on a folder at most once per process. The folder is opened as a
 * directory and identified by its device and inode. That key is checked against a table of held
 * locks under a mutex before flock is tried without blocking. A descriptor that gets the lock is
 * stored in the table and never closed, so the lock lasts until the process ends.
 */
#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex folderLocksMutex;
// The folders this process holds, by device and inode, with their open descriptors (never closed:
// closing one would let its lock go).
std::map<std::pair<dev_t, ino_t>, int>& heldFolderLocks() {
  static std::map<std::pair<dev_t, ino_t>, int> locks;
  return locks;
}

}  // namespace

FolderLockResult lockFolderForThisProcess(const std::string& folder, int* errorNumber) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errorNumber) *errorNumber = errno;
    return FolderLockResult::Failed;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    if (errorNumber) *errorNumber = errno;
    close(fd);
    return FolderLockResult::Failed;
  }
  std::lock_guard lock(folderLocksMutex);
  const std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
  // Because the key is the device and inode reached after opening, another path to the same folder
  // finds the lock already held.
  if (heldFolderLocks().count(key)) {
    close(fd);
    return FolderLockResult::Locked;
  }
  int rc;
  // A signal arriving during flock only retries it; any other error leaves the loop.
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return FolderLockResult::HeldElsewhere;
    if (errorNumber) *errorNumber = error;
    return FolderLockResult::Failed;
  }
  heldFolderLocks()[key] = fd;
  return FolderLockResult::Locked;
}

}  // namespace platform
