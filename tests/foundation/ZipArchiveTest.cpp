// Zip archives, copies and database copies over real files, libzip and LMDB.
#include <gtest/gtest.h>

#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/LinkCases.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"

namespace {

using foundation_test::LogCapture;
using pelmora_test::fileContents;

// Opens with truncation, so rewriting a longer file leaves only the new bytes. The temporary
// stream closes at the end of the statement, so the bytes are on disk before the caller reads them
// back. If the file cannot be opened, nothing is written and nothing is reported.
void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Byte i is (i * 7919) % 251, so every byte is below 251 and byte 0 is '\0'; for example, i = 1
// gives 7919 - 31 * 251 = 138. The output is deterministic, so a fresh call with the same size can
// serve as the expected contents.
std::string binaryBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

// Returns an empty list when the archive cannot be opened, so a missing archive never equals a
// non-empty expectation. Names are sorted because the tests do not depend on the order of entries
// inside the archive.
std::vector<std::string> entryNames(const std::string& archivePath) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (!archive) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  // zip_discard closes the read-only archive without writing anything back.
  zip_discard(archive);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder with a file, a sub-folder, an empty folder, an empty file, a file of exactly two read
// blocks and a UTF-8 name.
std::string makeSampleTree() {
  // The tree sits one level below a fresh temporary folder, which keeps it apart from any work
  // folder a test makes separately.
  std::string root = pelmora_test::makeTempDir("pelmora-zip") + "/tree";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  mkdir((root + "/empty").c_str(), 0755);
  writeFile(root + "/a.txt", "alpha");
  writeFile(root + "/sub/b.bin", binaryBytes(2048));
  writeFile(root + "/sub/zero", "");
  // The explicit length of 10 is needed because constructing from the literal alone would stop at
  // the embedded NUL and give only "nul".
  writeFile(root + "/sub/\xc3\xa9t\xc3\xa9.txt", std::string("nul\0inside", 10));
  return root;
}

// Folder entries end in "/", and "empty/" is listed so that an empty folder must survive the
// archive. Tests sort a copy before comparing, because entryNames returns sorted names.
const std::vector<std::string> kSampleEntries = {
    "a.txt", "empty/", "sub/", "sub/b.bin", "sub/zero", "sub/\xc3\xa9t\xc3\xa9.txt"};

void expectSampleContents(const std::string& folder) {
  EXPECT_EQ(fileContents(folder + "/a.txt"), "alpha");
  EXPECT_EQ(fileContents(folder + "/sub/b.bin"), binaryBytes(2048));
  // The existence check matters because an expected empty string alone would not prove that the
  // empty file was created.
  EXPECT_TRUE(fileExistsAtPath(folder + "/sub/zero"));
  EXPECT_EQ(fileContents(folder + "/sub/zero"), "");
  EXPECT_EQ(fileContents(folder + "/sub/\xc3\xa9t\xc3\xa9.txt"), std::string("nul\0inside", 10));
  EXPECT_TRUE(isDirectoryAtPath(folder + "/empty"));
}

// A round trip from folder to archive to folder: entry names are checked exactly, then every
// extracted byte.
TEST(ZipArchive, ZipsExactlyTheFolderContentsAndUnzipsIdenticalBytes) {
  std::string root = makeSampleTree();
  std::string work = pelmora_test::makeTempDir("pelmora-zip");
  std::string archive = work + "/tree.zip";
  ASSERT_TRUE(zipDirectory(root, archive));
  std::vector<std::string> expected = kSampleEntries;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entryNames(archive), expected);

  std::string out = work + "/out";
  mkdir(out.c_str(), 0755);
  ASSERT_TRUE(unzipArchive(archive, out));
  expectSampleContents(out);
  std::vector<std::string> top = getDirectoryContents(out);
  std::sort(top.begin(), top.end());
  // Exactly three top-level names means the entries landed directly in the output folder, not
  // under a wrapping "tree" folder, and nothing extra was extracted.
  EXPECT_EQ(top, (std::vector<std::string>{"a.txt", "empty", "sub"}));
}

TEST(ZipArchive, RootWithTrailingSlashGivesTheSameNames) {
  std::string root = makeSampleTree();
  std::string archive = pelmora_test::makeTempDir("pelmora-zip") + "/tree.zip";
  // A trailing slash on the root must not add an empty or slash-prefixed component to any entry
  // name.
  ASSERT_TRUE(zipDirectory(root + "/", archive));
  std::vector<std::string> expected = kSampleEntries;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entryNames(archive), expected);
}

TEST(ZipArchive, ZipOfAFileOrMissingFolderFailsWithoutArchive) {
  std::string work = pelmora_test::makeTempDir("pelmora-zip");
  writeFile(work + "/file", "x");
  EXPECT_FALSE(zipDirectory(work + "/file", work + "/a.zip"));
  EXPECT_FALSE(zipDirectory(work + "/missing", work + "/b.zip"));
  // Neither failure may leave a partial or empty archive file behind.
  EXPECT_FALSE(fileExistsAtPath(work + "/a.zip"));
  EXPECT_FALSE(fileExistsAtPath(work + "/b.zip"));
}

TEST(ZipArchive, FailedArchiveWriteIsReported) {
  std::string root = makeSampleTree();
  LogCapture log;
  // The destination's parent folders do not exist, so the archive cannot be written even though
  // the source tree is valid.
  EXPECT_FALSE(zipDirectory(root, root + "/no/such/folder/tree.zip"));
  ASSERT_FALSE(log.messages().empty());
  // rfind(prefix, 0) == 0 is a starts-with test, so the message may carry any detail after the
  // prefix.
  EXPECT_EQ(log.messages().back().rfind("ERROR: Failed to write zip archive:", 0), 0u) << log.messages().back();
}

TEST(ZipArchive, UnzipOfMissingArchiveFailsSilently) {
  std::string work = pelmora_test::makeTempDir("pelmora-zip");
  LogCapture log;
  EXPECT_FALSE(unzipArchive(work + "/missing.zip", work));
  // A missing archive returns false and logs nothing at all.
  EXPECT_TRUE(log.messages().empty());
}

// Builds an archive holding a harmless file first and then the given entry.
std::string makeArchiveWithEntry(const std::string& folder, const std::string& entryName, bool symlinkEntry) {
  std::string path = folder + "/hostile.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // These buffers are static because zip_source_buffer with freep 0 does not copy them, and the
  // data must stay valid until zip_close reads it. The lengths 4 and 7 exclude the terminating
  // NUL.
  static const char kHarmless[] = "fine";
  static const char kPayload[] = "payload";
  // The harmless entry comes first, so an empty destination afterwards shows that entries are
  // checked before any entry is written.
  zip_file_add(archive, "harmless.txt", zip_source_buffer(archive, kHarmless, 4, 0), 0);
  zip_int64_t index =
      zip_file_add(archive, entryName.c_str(), zip_source_buffer(archive, kPayload, 7, 0), 0);
  EXPECT_GE(index, 0) << entryName;
  // For a Unix archive, the upper 16 bits of the external attributes hold the file mode; S_IFLNK
  // marks the entry as a symbolic link whose target is the payload text.
  if (symlinkEntry)
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (S_IFLNK | 0777u) << 16);
  // EXPECT rather than ASSERT is used because gtest fatal assertions can only appear in functions
  // returning void.
  EXPECT_EQ(zip_close(archive), 0);
  return path;
}

TEST(ZipArchive, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  struct HostileCase {
    std::string name;
    bool symlink;
  };
  std::string work = pelmora_test::makeTempDir("pelmora-zip");
  // The cases cover a parent climb, a nested climb, a backslash separator, an absolute path, a
  // bare "..", and a link entry.
  const HostileCase cases[] = {
      {"../evil", false},        {"a/../../evil", false}, {"..\\evil", false},
      {work + "/evil", false},   {"..", false},           {"link-to-outside", true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = pelmora_test::makeTempDir("pelmora-zip");
    // The destination is two levels deep, so a "../evil" entry would land in dest/evil, which the
    // loop checks for.
    std::string destination = folder + "/dest/inner";
    ASSERT_EQ(std::system(("mkdir -p '" + destination + "'").c_str()), 0);
    std::string archive = makeArchiveWithEntry(folder, c.name, c.symlink);
    LogCapture log;
    EXPECT_FALSE(unzipArchive(archive, destination));
    // An empty destination also proves that harmless.txt was not written.
    EXPECT_TRUE(getDirectoryContents(destination).empty());
    EXPECT_FALSE(fileExistsAtPath(folder + "/dest/evil"));
    EXPECT_FALSE(fileExistsAtPath(work + "/evil"));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back().rfind("ERROR:", 0), 0u) << log.messages().back();
  }
}

TEST(ZipArchive, CorruptEntryStopsTheExtraction) {
  std::string work = pelmora_test::makeTempDir("pelmora-zip");
  std::string archivePath = work + "/stored.zip";
  std::string payload = binaryBytes(5000);
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_int64_t index = zip_file_add(archive, "data.bin", zip_source_buffer(archive, payload.data(), payload.size(), 0), 0);
  // The entry is stored uncompressed so that the payload's bytes appear verbatim in the file and
  // can be located by search.
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  ASSERT_EQ(zip_close(archive), 0);

  // Damage the stored bytes: the CRC check fails when the entry has been read.
  std::string bytes = fileContents(archivePath);
  // The first 64 payload bytes locate the data. Offset 100 is still inside the 5000-byte payload,
  // and XOR with 0xff always changes the byte.
  size_t at = bytes.find(payload.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = static_cast<char>(bytes[at + 100] ^ 0xff);
  writeFile(archivePath, bytes);

  mkdir((work + "/out").c_str(), 0755);
  LogCapture log;
  EXPECT_FALSE(unzipArchive(archivePath, work + "/out"));
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back(), "ERROR:Failed to extract file:data.bin from zip archive:" + archivePath);
}

TEST(Copies, CopyFileOrDirCopiesFilesAndWholeTrees) {
  std::string root = makeSampleTree();
  std::string work = pelmora_test::makeTempDir("pelmora-copy");

  ASSERT_TRUE(copyFileOrDir(root, work + "/copy"));
  expectSampleContents(work + "/copy");

  writeFile(work + "/big", std::string(10000, 'x'));
  // The destination starts at 10000 bytes, so reading back exactly "alpha" shows that the copy
  // truncates instead of overwriting in place.
  ASSERT_TRUE(copyFileOrDir(root + "/a.txt", work + "/big"));
  EXPECT_EQ(fileContents(work + "/big"), "alpha");
  ASSERT_TRUE(copyFile(root + "/sub/zero", work + "/big"));
  EXPECT_EQ(fileContents(work + "/big"), "");
}

TEST(Copies, FailuresAreLoggedAndReported) {
  std::string work = pelmora_test::makeTempDir("pelmora-copy");
  writeFile(work + "/source", binaryBytes(200000));
  {
    LogCapture log;
    EXPECT_FALSE(copyFileOrDir(work + "/missing", work + "/dest"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "WARNING: Source file or directory not found for copyFileOrDir:" + work + "/missing"});
  }
  struct FailCase {
    std::string source;
    std::string destination;
  };
  const FailCase cases[] = {
      {work + "/missing", work + "/dest"},           // source cannot be opened
      {work + "/source", work + "/no/folder/dest"},  // destination cannot be opened
      {work + "/source", "/dev/full"},               // every write fails
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.destination);
    LogCapture log;
    EXPECT_FALSE(copyFile(c.source, c.destination));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"ERROR: Failed to copy file " + c.source + " -> " + c.destination});
  }
}

// A copy whose destination is its own source (directly, through a link, or a folder below the
// source folder) would truncate the source or never end: it is refused and nothing changes.
TEST(Copies, CopyOntoItselfOrIntoItselfIsRefused) {
  std::string root = makeSampleTree();
  std::string work = pelmora_test::makeTempDir("pelmora-copy");
  writeFile(work + "/file", binaryBytes(5000));
  // These links let the cases reach the same file or tree through a different path.
  ASSERT_EQ(symlink((work + "/file").c_str(), (work + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (work + "/rootlink").c_str()), 0);
  struct Case {
    std::string source, destination;
  };
  const Case cases[] = {
      {work + "/file", work + "/file"},
      {work + "/file", work + "/filelink"},
      {work + "/filelink", work + "/file"},
      {work + "/file", work + "/../" + fileNameFromPath(work) + "/file"},
      {root, root},
      {root, root + "/"},
      {root, root + "/sub/copy"},
      {root, work + "/rootlink/new/copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    LogCapture log;
    EXPECT_FALSE(copyFileOrDir(c.source, c.destination));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: Refusing to copy " + c.source + " to " +
                                                       c.destination +
                                                       ": the destination is the source or lies inside it"});
    // After each refusal the source bytes and tree are unchanged, and no partial copy exists
    // inside the source.
    EXPECT_EQ(fileContents(work + "/file"), binaryBytes(5000));
    expectSampleContents(root);
    EXPECT_FALSE(fileExistsAtPath(root + "/sub/copy"));
    EXPECT_FALSE(fileExistsAtPath(root + "/new"));
  }
  // Beside the source is fine.
  EXPECT_TRUE(copyFile(work + "/file", work + "/file2"));
  // root/sub2 starts with the text root/sub but is not below it, so it must be accepted; only
  // whole path components count as "inside".
  EXPECT_TRUE(copyDirectory(root + "/sub", root + "/sub2"));
}

// A folder that holds a symbolic link (wherever it points) or a named pipe is refused as a whole,
// before anything is written: no copy, no archive, and no byte read through the link or the pipe.
TEST(Copies, AFolderHoldingALinkOrAPipeIsNeitherCopiedNorZipped) {
  for (const pelmora_test::UnreadableEntry& c : pelmora_test::unreadableEntries()) {
    SCOPED_TRACE(c.name);
    const std::string work = pelmora_test::makeTempDir("pelmora-links");
    const std::string root = work + "/mod";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    writeFile(root + "/a.txt", "alpha");
    writeFile(root + "/sub/b.txt", "beta");
    // The returned value is kept in a named variable so it lives until the end of each iteration.
    const auto feeder = c.place(root, work + "/outside");
    const std::string holds = std::string("it holds ") + c.kind + ", ";

    std::string failure;
    LogCapture copyLog;
    // The failure text names the entry relative to the folder, while the log names its full path.
    EXPECT_FALSE(copyFileOrDir(root, work + "/copy", &failure));
    EXPECT_EQ(failure, holds + c.entry);
    EXPECT_EQ(copyLog.messages(),
              std::vector<std::string>{"ERROR: Refusing to copy " + root + ": " + holds + root + "/" + c.entry});
    EXPECT_FALSE(fileExistsAtPath(work + "/copy"));

    LogCapture zipLog;
    EXPECT_FALSE(zipDirectory(root, work + "/mod.zip"));
    EXPECT_EQ(zipLog.messages(),
              std::vector<std::string>{"ERROR: Refusing to zip " + root + ": " + holds + root + "/" + c.entry});
    EXPECT_FALSE(fileExistsAtPath(work + "/mod.zip"));

    // Added to an archive the caller opened (the bug report's way), the entry ends the adding.
    LogCapture addLog;
    int error = 0;
    zip_t* archive = zip_open((work + "/open.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // The folder is passed as both the base and the folder to add. The archive is then discarded,
    // so nothing is written to disk.
    EXPECT_FALSE(addDirectoryToZip(root, root, archive));
    zip_discard(archive);
    // contains is used because other messages may come before the refusal.
    EXPECT_TRUE(addLog.contains("ERROR: Refusing to add " + root + "/" + c.entry + " to a zip archive: it is " +
                                c.kind))
        << addLog.contents();
  }
}

// The folder or file handed to a copy may itself be a link (a mod kept elsewhere): it is
// followed. A pipe handed to a copy is refused without being opened.
TEST(Copies, TheSourceItselfMayBeALinkButNeverAPipe) {
  const std::string root = makeSampleTree();
  const std::string work = pelmora_test::makeTempDir("pelmora-links");
  ASSERT_EQ(symlink(root.c_str(), (work + "/folderlink").c_str()), 0);
  ASSERT_EQ(symlink((root + "/a.txt").c_str(), (work + "/filelink").c_str()), 0);
  // Copying through the folder link must produce a real folder, not a copy of the link itself.
  ASSERT_TRUE(copyFileOrDir(work + "/folderlink", work + "/copy"));
  expectSampleContents(work + "/copy");
  EXPECT_FALSE(isSymLinkAtPath(work + "/copy"));
  ASSERT_TRUE(copyFileOrDir(work + "/filelink", work + "/file"));
  EXPECT_EQ(fileContents(work + "/file"), "alpha");
  ASSERT_TRUE(zipDirectory(work + "/folderlink", work + "/tree.zip"));
  std::vector<std::string> expected = kSampleEntries;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entryNames(work + "/tree.zip"), expected);

  ASSERT_EQ(mkfifo((work + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink((work + "/pipe").c_str(), (work + "/pipelink").c_str()), 0);
  // The pipe and a link to it give the same refusal, each naming the source exactly as it was
  // passed.
  for (const std::string& source : {work + "/pipe", work + "/pipelink"}) {
    SCOPED_TRACE(source);
    pelmora_test::PipeFeeder feeder(work + "/pipe");
    LogCapture log;
    std::string failure;
    EXPECT_FALSE(copyFileOrDir(source, work + "/fromPipe", &failure));
    EXPECT_EQ(failure, "the file " + source + " is a named pipe, device or socket");
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"ERROR: Refusing to copy " + source + ": it is a named pipe, device or socket"});
    EXPECT_FALSE(fileExistsAtPath(work + "/fromPipe"));
  }
}

// An LMDB environment in the new folder `folder` holding the record "world" -> `value`.
void makeDatabase(const std::string& folder, const std::string& value) {
  // Without MDB_NOSUBDIR, LMDB keeps its data and lock files inside this folder. A fatal ASSERT
  // here returns only from this helper, so the calling test keeps running.
  mkdir(folder.c_str(), 0755);
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, folder.c_str(), 0, 0664), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  std::string key = "world", stored = value;
  // MDB_val takes its size before its data pointer. Opening with a null name selects the main,
  // unnamed database.
  MDB_val k{key.size(), key.data()}, v{stored.size(), stored.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(Copies, DatabaseCopyKeepsTheRecords) {
  std::string work = pelmora_test::makeTempDir("pelmora-db");
  std::string source = work + "/source";
  std::string destination = work + "/copy";
  // The destination folder is created beforehand; the successful copy relies on it already
  // existing.
  mkdir(destination.c_str(), 0755);
  makeDatabase(source, "record");
  ASSERT_TRUE(copyDatabase(source, destination));
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Opening read-only checks the copy without changing it. The read transaction is aborted before
  // the environment closes.
  ASSERT_EQ(mdb_env_open(env, destination.c_str(), MDB_RDONLY, 0664), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  std::string key = "world";
  MDB_val k{key.size(), key.data()}, v{};
  ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
  EXPECT_EQ(std::string(static_cast<char*>(v.mv_data), v.mv_size), "record");
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

TEST(Copies, DatabaseCopyOfNoEnvironmentFails) {
  std::string work = pelmora_test::makeTempDir("pelmora-db");
  mkdir((work + "/copy").c_str(), 0755);
  LogCapture log;
  EXPECT_FALSE(copyDatabase(work + "/nothing", work + "/copy"));
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("copyDatabase mdb_env_open failed, error ", 0), 0u);
  EXPECT_EQ(messages[1].rfind("copyDatabase failed, error ", 0), 0u);
  // rfind(' ') finds the start of the last word, so both messages must end in the same error code;
  // for example, "... error 2" gives " 2".
  EXPECT_EQ(messages[0].substr(messages[0].rfind(' ')), messages[1].substr(messages[1].rfind(' ')));
}

// LMDB opens a data file that is a link as the file it points to: such a folder is not copied.
TEST(Copies, ADatabaseFolderHoldingALinkIsNotCopied) {
  std::string work = pelmora_test::makeTempDir("pelmora-db");
  makeDatabase(work + "/outside", pelmora_test::kOutsideMarker);
  mkdir((work + "/source").c_str(), 0755);
  mkdir((work + "/copy").c_str(), 0755);
  // Only data.mdb is a link, pointing into another environment whose record is the outside marker.
  ASSERT_EQ(symlink((work + "/outside/data.mdb").c_str(), (work + "/source/data.mdb").c_str()), 0);
  LogCapture log;
  EXPECT_FALSE(copyDatabase(work + "/source", work + "/copy"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: Refusing to copy the database " + work +
                                                     "/source: it holds a symbolic link, " + work + "/source/data.mdb"});
  // The refusal leaves the destination folder empty.
  EXPECT_TRUE(getDirectoryContents(work + "/copy").empty());
}

}  // namespace
