#pragma once
// Zip archives, file and folder copies, and copies of key-value databases. Paths are UTF-8.
// Each failure is logged and reported through the result; nothing throws. Partial results stay on
// disk: a folder copy stops at the first failure, a failed zip keeps the entries added before it.
//
// Folders come from mod authors and players: a copy, an archive or a database copy never reads
// through a symbolic link below the folder it was given, nor opens a named pipe, device or socket
// there (a pipe would wait for a writer for ever). A folder holding one, wherever the link points
// (outside, inside, nowhere), is refused as a whole with an "ERROR:" line that names the entry,
// before anything is written. The path given may itself be a link: it is followed.

#include <cstdint>
#include <string>

struct zip;

// Copies the bytes of one file over `destination` (truncating it). False, after
// "ERROR: Failed to copy file <source> -> <destination>", when either cannot be opened or a read,
// write or close fails. A destination that is the source itself (also through a link) is refused
// with an "ERROR:" line before anything is opened, so the source is never truncated. A source
// that is a named pipe, device or socket is refused the same way.
//
// Each copy function may be given `failure`: on false it then holds what went wrong, as a short
// phrase for a player's message that names the entry (e.g. "the file <path> could not be
// copied", "it holds a symbolic link, <path below the source folder>"); it is left alone on
// success.
bool copyFile(const std::string& source, const std::string& destination, std::string* failure = nullptr);
// Copies a folder tree, creating the destination folders (empty ones included). A tree holding a
// symbolic link or a special file is refused ("ERROR: Refusing to copy <source>: it holds a
// symbolic link, <entry>") and nothing is written. Otherwise stops at the first entry that fails.
// A destination that is the source folder or lies inside it is refused with an "ERROR:" line,
// touching nothing.
bool copyDirectory(const std::string& source, const std::string& destination, std::string* failure = nullptr);
// copyFile or copyDirectory by what the source is (a link given as the source is followed);
// false, with a warning, when it does not exist.
bool copyFileOrDir(const std::string& source, const std::string& destination, std::string* failure = nullptr);

// Adds every file and folder below `directory` to an open archive, named by its path below `root`
// with "/" separators (folders as their own entries ending in "/"). A symbolic link or special
// file met is not added: false, after "ERROR: Refusing to add <path> to a zip archive: it is
// ...", with the entries before it added (callers discard the archive).
bool addDirectoryToZip(const std::string& root, const std::string& directory, struct zip* archive);
// Writes the contents of `directory` (not the folder itself) to a new archive at `archivePath`,
// replacing an existing file. False when the folder is missing, the archive cannot be created,
// an entry cannot be added, or writing the archive fails. A folder holding a symbolic link or a
// special file is refused ("ERROR: Refusing to zip <directory>: it holds ...") before the archive
// is created.
bool zipDirectory(const std::string& directory, const std::string& archivePath);

// Upper bound on the total uncompressed size of an archive that unzipArchive extracts.
inline constexpr uint64_t kMaxUnzippedBytes = 8ull * 1024 * 1024 * 1024;

// Extracts every entry of an archive below `destination`. Archives come from other machines:
// an archive holding an absolute entry name, a ".." component or a symbolic link, or more than
// kMaxUnzippedBytes in all, is refused as a whole with an "ERROR:" line before anything is
// written. A read or write error ends the extraction with false; entries already written stay.
bool unzipArchive(const std::string& archivePath, const std::string& destination);

// Copies the LMDB environment at `source` (opened read-only) into the existing folder
// `destination`, not compacted. An environment folder holding a link or special file is refused.
bool copyDatabase(const std::string& source, const std::string& destination);
