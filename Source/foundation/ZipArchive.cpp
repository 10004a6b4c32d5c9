#include "foundation/ZipArchive.h"

#include <lmdb.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/FileSystem.h"

namespace {

constexpr int kZipCreateAndTruncate = ZIP_CREATE | ZIP_TRUNCATE;  // 9
constexpr int kZipReadOnly = ZIP_RDONLY;                           // 16
constexpr size_t kExtractReadSize = 1024;

struct ZipCloser {
  zip_t* archive;
  ~ZipCloser() {
    if (archive) zip_discard(archive);
  }
};

struct ZipFileCloser {
  zip_file_t* file;
  ~ZipFileCloser() {
    if (file) zip_fclose(file);
  }
};

// An entry name that stays below the destination once joined to it: not absolute and without a
// ".." component. Backslashes count as separators, because joining turns them into slashes.
bool entryNameStaysInside(const std::string& name) {
  std::string normalized = name;
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  if (normalized.empty() || normalized[0] == '/') return false;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t end = normalized.find('/', start);
    if (end == std::string::npos) end = normalized.size();
    if (normalized.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool entryIsSymbolicLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Refuses the whole archive before anything is written when one of its entries could reach
// outside the destination, or when it would unpack to more than the size bound.
bool archiveIsSafeToExtract(zip_t* archive, zip_int64_t entryCount, const std::string& archivePath) {
  uint64_t totalSize = 0;
  for (zip_int64_t i = 0; i < entryCount; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    if (!(stat.valid & ZIP_STAT_NAME) || !stat.name || !*stat.name) continue;
    std::string name = stat.name;
    if (!entryNameStaysInside(name)) {
      VXLog("ERROR: Refusing zip archive:%s - entry name leaves the destination:%s", archivePath, name);
      return false;
    }
    if (entryIsSymbolicLink(archive, static_cast<zip_uint64_t>(i))) {
      VXLog("ERROR: Refusing zip archive:%s - entry is a symbolic link:%s", archivePath, name);
      return false;
    }
    if (stat.valid & ZIP_STAT_SIZE) totalSize += stat.size;
    if (totalSize > kMaxUnzippedBytes) {
      VXLog("ERROR: Refusing zip archive:%s - it unpacks to more than %llu bytes", archivePath,
            static_cast<unsigned long long>(kMaxUnzippedBytes));
      return false;
    }
  }
  return true;
}

// What an entry below a copied or zipped folder is, without following a link to decide.
enum class EntryKind { Folder, File, SymbolicLink, Special };

EntryKind entryKind(const std::string& path) {
  const platform::PathAttributes attributes = platform::pathAttributes(path);
  if (attributes.isSymLink) return EntryKind::SymbolicLink;
  if (attributes.isDirectory) return EntryKind::Folder;
  if (attributes.isSpecial) return EntryKind::Special;
  return EntryKind::File;
}

// The words for an entry that is never read: what the player's message and the log line say.
const char* refusedKindText(EntryKind kind) {
  return kind == EntryKind::SymbolicLink ? "a symbolic link" : "a named pipe, device or socket";
}

struct RefusedEntry {
  std::string relativePath;  // below the folder that was searched, "/" separated
  EntryKind kind = EntryKind::File;
};

// The first symbolic link or special file below `folder` (depth first, in listing order), with
// its path below `folder`. A link is never followed, so nothing outside the tree is looked at.
bool findRefusedEntry(const std::string& folder, const std::string& relative, RefusedEntry& found) {
  for (const std::string& name : getDirectoryContents(folder)) {
    const std::string path = pathByAppendingPathComponent(folder, name);
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    const EntryKind kind = entryKind(path);
    if (kind == EntryKind::SymbolicLink || kind == EntryKind::Special) {
      found = {entry, kind};
      return true;
    }
    if (kind == EntryKind::Folder && findRefusedEntry(path, entry, found)) return true;
  }
  return false;
}

// Logs the refusal of a folder's copy (or archive, `action` "zip") because of the entry, and
// tells the caller's player in a short phrase.
void reportRefusedEntry(const char* action, const std::string& folder, const RefusedEntry& entry,
                        std::string* failure) {
  VXLog("ERROR: Refusing to %s %s: it holds %s, %s", action, folder, refusedKindText(entry.kind),
        pathByAppendingPathComponent(folder, entry.relativePath));
  if (failure) *failure = std::string("it holds ") + refusedKindText(entry.kind) + ", " + entry.relativePath;
}

// True when `destination`, or a folder it lies in, is `source` itself, as the system resolves the
// paths (links and ".." included). Copying there would truncate the source before reading it, or
// copy a folder into itself without end.
bool destinationIsSourceOrInside(const std::string& source, const std::string& destination) {
  std::string path = destination;
  for (;;) {
    if (platform::sameFileSystemObject(path, source)) return true;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return platform::sameFileSystemObject(".", source);
    if (slash == 0) return path != "/" && platform::sameFileSystemObject("/", source);
    path.resize(slash);
  }
}

bool refusedAsSelfCopy(const std::string& source, const std::string& destination, std::string* failure) {
  if (!destinationIsSourceOrInside(source, destination)) return false;
  VXLog("ERROR: Refusing to copy %s to %s: the destination is the source or lies inside it", source,
        destination);
  if (failure) *failure = "the destination " + destination + " is the source or lies inside it";
  return true;
}

bool copyFileBytes(const std::string& source, const std::string& destination, std::string* failure) {
  std::ifstream in(source, std::ios::in | std::ios::binary);
  std::ofstream out;
  if (in.is_open()) out.open(destination, std::ios::out | std::ios::trunc | std::ios::binary);
  bool copied = in.is_open() && out.is_open();
  if (copied) {
    std::vector<char> buffer(64 * 1024);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::streamsize count = in.gcount();
      if (count > 0 && !out.write(buffer.data(), count)) break;
    }
    // Reading stops at the end of the file (eof) or on an error (bad).
    copied = !in.bad() && in.eof() && out.good();
    out.close();
    copied = copied && !out.fail();
  }
  if (!copied) {
    VXLog("ERROR: Failed to copy file %s -> %s", source, destination);
    if (failure) *failure = "the file " + source + " could not be copied";
    return false;
  }
  return true;
}

// Copies the tree below `root` found at `relative` ("" for the root itself). The tree was searched
// for links and special files before; one that appears while copying is refused all the same.
bool copyTree(const std::string& root, const std::string& relative, const std::string& destination,
              std::string* failure) {
  const std::string source = relative.empty() ? root : pathByAppendingPathComponent(root, relative);
  createDirectoriesIfNeededForDirPath(destination);
  for (const std::string& name : getDirectoryContents(source)) {
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    const std::string sourceChild = pathByAppendingPathComponent(source, name);
    const std::string destinationChild = pathByAppendingPathComponent(destination, name);
    const EntryKind kind = entryKind(sourceChild);
    bool copied = false;
    if (kind == EntryKind::Folder) {
      copied = copyTree(root, entry, destinationChild, failure);
    } else if (kind == EntryKind::File) {
      copied = copyFileBytes(sourceChild, destinationChild, failure);
    } else {
      reportRefusedEntry("copy", root, {entry, kind}, failure);
    }
    if (!copied) return false;
  }
  return true;
}

}  // namespace

bool copyFile(const std::string& source, const std::string& destination, std::string* failure) {
  if (refusedAsSelfCopy(source, destination, failure)) return false;
  if (platform::pathAttributes(source).isSpecial) {
    VXLog("ERROR: Refusing to copy %s: it is a named pipe, device or socket", source);
    if (failure) *failure = "the file " + source + " is a named pipe, device or socket";
    return false;
  }
  return copyFileBytes(source, destination, failure);
}

bool copyDirectory(const std::string& source, const std::string& destination, std::string* failure) {
  if (refusedAsSelfCopy(source, destination, failure)) return false;
  RefusedEntry refused;
  if (findRefusedEntry(source, "", refused)) {
    reportRefusedEntry("copy", source, refused, failure);
    return false;
  }
  return copyTree(source, "", destination, failure);
}

bool copyFileOrDir(const std::string& source, const std::string& destination, std::string* failure) {
  if (!fileExistsAtPath(source)) {
    VXLog("WARNING: Source file or directory not found for copyFileOrDir:%s", source);
    if (failure) *failure = source + " does not exist";
    return false;
  }
  // The source itself may be a link: a folder reached through one is copied as a folder.
  if (!isDirectoryAtPath(source)) return copyFile(source, destination, failure);
  return copyDirectory(source, destination, failure);
}

bool addDirectoryToZip(const std::string& root, const std::string& directory, zip_t* archive) {
  for (const std::string& name : getDirectoryContents(directory)) {
    std::string fullPath = pathByAppendingPathComponent(directory, name);
    // The part after the root and the slash that follows it.
    size_t cut = !root.empty() && root.back() == '/' ? root.size() : root.size() + 1;
    std::string entryName = fullPath.substr(cut);
    const EntryKind kind = entryKind(fullPath);
    if (kind == EntryKind::SymbolicLink || kind == EntryKind::Special) {
      VXLog("ERROR: Refusing to add %s to a zip archive: it is %s", fullPath, refusedKindText(kind));
      return false;
    }
    if (kind == EntryKind::Folder) {
      if (zip_dir_add(archive, entryName.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        VXLog("ERROR: Failed to add dir to zip archive:%s", fullPath);
        return false;
      }
      if (!addDirectoryToZip(root, fullPath, archive)) return false;
      continue;
    }
    zip_source_t* source = zip_source_file(archive, fullPath.c_str(), 0, 0);
    if (!source) {
      VXLog("ERROR: Failed to compress file:%s", fullPath);
      return false;
    }
    if (zip_file_add(archive, entryName.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      VXLog("ERROR: Failed to add file to zip archive:%s", fullPath);
      return false;
    }
  }
  return true;
}

bool zipDirectory(const std::string& directory, const std::string& archivePath) {
  if (!fileExistsAtPath(directory) || !isDirectoryAtPath(directory)) return false;
  // Entry names are cut after the root and its slash: the root must be in standard form without
  // a trailing slash.
  std::string root = standardizePath(directory);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Searched before the archive exists, so that a refused folder leaves no archive behind.
  RefusedEntry refused;
  if (findRefusedEntry(root, "", refused)) {
    reportRefusedEntry("zip", root, refused, nullptr);
    return false;
  }
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), kZipCreateAndTruncate, &error);
  if (!archive) return false;
  bool added = addDirectoryToZip(root, root, archive);
  // Closing writes the archive: the files are read and compressed only now.
  if (zip_close(archive) != 0) {
    VXLog("ERROR: Failed to write zip archive:%s - %s", archivePath, zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  return added;
}

bool unzipArchive(const std::string& archivePath, const std::string& destination) {
  if (!fileExistsAtPath(archivePath)) return false;
  int error = 0;
  zip_t* opened = zip_open(archivePath.c_str(), kZipReadOnly, &error);
  if (!opened) return false;
  ZipCloser archive{opened};

  zip_int64_t entryCount = zip_get_num_entries(archive.archive, 0);
  if (!archiveIsSafeToExtract(archive.archive, entryCount, archivePath)) return false;

  std::vector<char> buffer(kExtractReadSize);
  for (zip_int64_t i = 0; i < entryCount; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.archive, index, 0, &stat) != 0) continue;
    if (!(stat.valid & ZIP_STAT_NAME) || !stat.name) continue;
    std::string name = stat.name;
    VXLog("found in zip file:%s", name);
    if (name.empty()) continue;

    std::string outputPath = pathByAppendingPathComponent(destination, name);
    if (name.back() == '/') {
      createDirectoriesIfNeededForDirPath(outputPath);
      continue;
    }
    createDirectoriesIfNeededForDirPath(pathByRemovingLastPathComponent(outputPath));
    ZipFileCloser entry{zip_fopen_index(archive.archive, index, 0)};
    if (!entry.file || !(stat.valid & ZIP_STAT_SIZE)) {
      VXLog("ERROR:Failed to extract file:%s from zip archive:%s", name, archivePath);
      return false;
    }
    std::ofstream output(outputPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!output.is_open()) {
      VXLog("Failed to unzip file, file save location not found:%s", outputPath);
      return false;
    }
    zip_uint64_t remaining = stat.size;
    while (remaining > 0) {
      zip_uint64_t wanted = remaining < kExtractReadSize ? remaining : kExtractReadSize;
      zip_int64_t count = zip_fread(entry.file, buffer.data(), wanted);
      // An error, or an entry that ends before its stated size, ends the extraction.
      if (count <= 0) {
        VXLog("ERROR:Failed to extract file:%s from zip archive:%s", name, archivePath);
        return false;
      }
      if (!output.write(buffer.data(), count)) break;
      remaining -= static_cast<zip_uint64_t>(count);
    }
    // One more read reaches the end of the entry, where libzip checks its CRC.
    if (remaining == 0 && output.good()) {
      char probe = 0;
      if (zip_fread(entry.file, &probe, 1) != 0) {
        VXLog("ERROR:Failed to extract file:%s from zip archive:%s", name, archivePath);
        return false;
      }
    }
    output.close();
    if (remaining > 0 || output.fail()) {
      VXLog("ERROR:Failed to write file:%s extracted from zip archive:%s", outputPath, archivePath);
      return false;
    }
  }
  return true;
}

bool copyDatabase(const std::string& source, const std::string& destination) {
  // LMDB would open a data file that is a link as the file it points to.
  RefusedEntry refused;
  if (findRefusedEntry(source, "", refused)) {
    reportRefusedEntry("copy the database", source, refused, nullptr);
    return false;
  }
  MDB_env* environment = nullptr;
  int result = mdb_env_create(&environment);
  if (result != MDB_SUCCESS) {
    VXLog("copyDatabase mdb_env_create failed, error %d", result);
    environment = nullptr;
  } else {
    result = mdb_env_open(environment, source.c_str(), MDB_RDONLY, 0664);
    if (result != MDB_SUCCESS) {
      VXLog("copyDatabase mdb_env_open failed, error %d", result);
    } else {
      result = mdb_env_copy(environment, destination.c_str());
    }
  }
  if (environment) mdb_env_close(environment);
  if (result != MDB_SUCCESS) {
    VXLog("copyDatabase failed, error %d", result);
    return false;
  }
  return true;
}
