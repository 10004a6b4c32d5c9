#pragma once
// Zip archives, file and folder copies, and copies of key-value databases. Paths are UTF-8.
// Each failure is logged and reported through the result; nothing throws. Partial results stay on
// disk: a folder copy stops at the first failure, a failed zip keeps the entries added before it.

#include <cstdint>
#include <string>

struct zip;

// Copies the bytes of one file over `destination` (truncating it). False, after
// "ERROR: Failed to copy file <source> -> <destination>", when either cannot be opened or a read,
// write or close fails. A destination that is the source itself (also through a link) is refused
// with an "ERROR:" line before anything is opened, so the source is never truncated.
//
// Each copy function may be given `failure`: on false it then holds what went wrong, as a short
// phrase for a player's message that names the entry (e.g. "the file <path> could not be
// copied"); it is left alone on success.
bool copyFile(const std::string& source, const std::string& destination, std::string* failure = nullptr);
// Copies a folder tree, creating the destination folders (empty ones included). A symbolic link
// inside is copied as the file it points to. Stops at the first entry that fails. A destination
// that is the source folder or lies inside it is refused with an "ERROR:" line, touching nothing.
bool copyDirectory(const std::string& source, const std::string& destination, std::string* failure = nullptr);
// copyFile or copyDirectory by what the source is; false, with a warning, when it does not exist.
bool copyFileOrDir(const std::string& source, const std::string& destination, std::string* failure = nullptr);

// Adds every file and folder below `directory` to an open archive, named by its path below `root`
// with "/" separators (folders as their own entries ending in "/"). Symbolic links are left out.
bool addDirectoryToZip(const std::string& root, const std::string& directory, struct zip* archive);
// Writes the contents of `directory` (not the folder itself) to a new archive at `archivePath`,
// replacing an existing file. False when the folder is missing, the archive cannot be created,
// an entry cannot be added, or writing the archive fails.
bool zipDirectory(const std::string& directory, const std::string& archivePath);

// Upper bound on the total uncompressed size of an archive that unzipArchive extracts.
inline constexpr uint64_t kMaxUnzippedBytes = 8ull * 1024 * 1024 * 1024;

// Extracts every entry of an archive below `destination`. Archives come from other machines:
// an archive holding an absolute entry name, a ".." component or a symbolic link, or more than
// kMaxUnzippedBytes in all, is refused as a whole with an "ERROR:" line before anything is
// written. A read or write error ends the extraction with false; entries already written stay.
bool unzipArchive(const std::string& archivePath, const std::string& destination);

// Copies the LMDB environment at `source` (opened read-only) into the existing folder
// `destination`, not compacted.
bool copyDatabase(const std::string& source, const std::string& destination);
