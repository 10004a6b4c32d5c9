#pragma once
// An advisory lock that one process holds on a folder for the rest of its life: the application
// takes it on its save folder, so that a second copy of the program started on the same folder
// can tell and stop before it touches anything there.
//
// The lock is flock(2) on the folder itself (opened read-only as a directory): no file is made
// for it, it goes with the folder when the folder is moved, and the kernel lets it go when the
// process ends in any way, kill -9 included. The descriptor is close-on-exec, so programs the
// process starts do not hold it. Only processes that ask for the same lock are kept out; nothing
// else is stopped from using the folder.
//
// Any thread; the locks taken are kept in a table behind a mutex.

#include <string>

namespace platform {

enum class FolderLockResult {
  Locked,         // this process holds the lock now (also when it already did)
  HeldElsewhere,  // another process holds it
  Failed          // the folder could not be opened, or its file system takes no such lock
};

// Takes the lock on `folder` without waiting. On Failed, `errorNumber` (when given) receives the
// errno of the call that failed.
FolderLockResult lockFolderForThisProcess(const std::string& folder, int* errorNumber = nullptr);

}  // namespace platform
