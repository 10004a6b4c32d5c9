/*
 * Provides file helpers over the platform layer, with a write-to-temporary-then-rename scheme.
 * replaceFileContents writes and syncs "<path>.tmp", then renames it onto the path. writeToFile
 * turns that result into a bool and log lines. getFileContents reads the path; when that fails for
 * any reason other than a non-regular file, it moves a leftover ".tmp" onto the path and reads
 * again. The other functions are thin wrappers over platform calls.
 */
#include "foundation/Files.h"

#include <cerrno>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/FileSystem.h"

namespace {

// The writer and the reader both use this suffix, so it must stay the same for both.
std::string temporaryPathFor(const std::string& path) { return path + ".tmp"; }

// The whole file, or false; anything but a regular file is refused with an "ERROR:" line.
bool readRegularFile(const std::string& path, std::string& contents,
                     platform::ReadResult& result) {
  result = platform::readWholeFile(path, contents);
  if (result == platform::ReadResult::NotRegularFile) {
    VXLog("ERROR: getFileContents refused %s: not a regular file", path);
  }
  return result == platform::ReadResult::Read;
}

}  // namespace

std::string getFileContents(const std::string& path) {
  std::string contents;
  platform::ReadResult result;
  if (readRegularFile(path, contents, result)) return contents;
  // A non-regular target is never recovered from ".tmp", so a temporary file never lands on a
  // folder or device.
  if (result == platform::ReadResult::NotRegularFile) return std::string();
  std::string temporary = temporaryPathFor(path);
  if (fileExistsAtPath(temporary)) {
    // A write was interrupted after its temporary file was complete: take it up.
    moveFileAtPathToPath(temporary, path);
    if (readRegularFile(path, contents, result)) return contents;
  }
  return std::string();
}

ReplaceResult replaceFileContents(const std::string& path, const std::string& contents,
                                  int* errorNumber) {
  const std::string temporary = temporaryPathFor(path);
  switch (platform::writeWholeFileSynced(temporary, contents, errorNumber)) {
    case platform::WriteResult::Written:
      if (!platform::renamePath(temporary, path)) {
        // errno is captured right after the rename, before removeFileEntry can change it.
        if (errorNumber) *errorNumber = errno;
        platform::removeFileEntry(temporary);
        return ReplaceResult::RenameFailed;
      }
      return ReplaceResult::Replaced;
    case platform::WriteResult::OpenFailed:
      // The temporary file was never created, so there is nothing to remove.
      return ReplaceResult::OpenFailed;
    case platform::WriteResult::WriteFailed:
      // A partial temporary file beside a missing target would be taken up by the next reader.
      platform::removeFileEntry(temporary);
      return ReplaceResult::WriteFailed;
  }
  // This is reached only for a value outside the enumeration, which is reported as a failed write.
  return ReplaceResult::WriteFailed;
}

bool writeToFile(const std::string& path, const std::string& contents) {
  int error = 0;
  switch (replaceFileContents(path, contents, &error)) {
    case ReplaceResult::Replaced:
      return true;
    case ReplaceResult::OpenFailed:
      return false;
    case ReplaceResult::WriteFailed:
      VXLog("ERROR: writeToFile failed to write %s: %s", path, platform::errorText(error));
      return false;
    case ReplaceResult::RenameFailed:
      VXLog("ERROR: writeToFile failed to replace %s: %s", path, platform::errorText(error));
      return false;
  }
  return false;
}

void moveFileAtPathToPath(const std::string& source, const std::string& destination) {
  platform::renamePath(source, destination);
}

bool removeFile(const std::string& path) { return platform::removeFileEntry(path); }

bool removeDirectory(const std::string& path) { return platform::removeDirectoryTree(path); }

std::vector<std::string> getDirectoryContents(const std::string& path) {
  std::vector<std::string> names;
  platform::listDirectory(path, names);
  return names;
}

int64_t fileSizeAtPath(const std::string& path) {
  platform::PathAttributes attributes = platform::pathAttributes(path);
  // -1 keeps a missing path apart from an empty file, which gives 0.
  if (!attributes.exists) return -1;
  return attributes.size;
}

bool isDirectoryAtPath(const std::string& path) {
  return platform::pathAttributes(path).isDirectory;
}

bool isSymLinkAtPath(const std::string& path) { return platform::pathAttributes(path).isSymLink; }

bool fileExistsAtPath(const std::string& path) { return platform::pathAttributes(path).exists; }

void createDirectoriesIfNeededForDirPath(const std::string& path) {
  // For example, "/a/b" splits into "", "a" and "b", which builds "/a" and then "/a/b".
  std::vector<std::string> components = splitString(standardizePath(path), '/');
  if (components.empty()) return;
  // The first component (a drive, or the empty one before a leading slash) is taken to exist.
  std::string current = components[0];
  for (size_t i = 1; i < components.size(); ++i) {
    current += "/";
    current += components[i];
    // An existing entry is skipped whatever its kind.
    if (fileExistsAtPath(current)) continue;
    VXLog("mkdir:%s", current);
    // The loop goes on after a failure, so deeper components are still tried and logged.
    if (!platform::makeDirectory(current)) {
      VXLog("Error createDirectoriesIfNeededForDirPath for input path:%s", path);
    }
  }
}

void createDirectoriesIfNeededForFilePath(const std::string& path) {
  // The last component is dropped, so only the folder that holds the file is created.
  createDirectoriesIfNeededForDirPath(pathByRemovingLastPathComponent(path));
}

void openFile(const std::string& path) {
  if (!platform::openWithDesktop(path)) {
    VXLog("ERROR: could not start xdg-open for %s", path);
  }
}
