/*
 * Binds the foundation file and path helpers into the global Lua table `fileUtils`. Most entries
 * are thin wrappers that take strings by value, so the binding layer converts each argument before
 * the call and returns the helper's result unchanged. getDirectoryContents is the exception: it
 * builds its result table directly on the Lua stack. For that reason it is registered as a C
 * function through protectedEntry.
 */
#include "scripting/FileUtilsLua.h"

#include <string>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

// The size as a Lua number. Sizes beyond 32 bits stay exact (a double holds them), so a large
// file never reads as negative, that is, as unreadable.
double luaFileSizeAtPath(std::string path) { return static_cast<double>(fileSizeAtPath(path)); }

bool luaFileExistsAtPath(std::string path) { return fileExistsAtPath(path); }

// A new table with the names at 1..n in listing order; empty (not nil) for a missing folder.
int luaGetDirectoryContents(lua_State* L) {
  // The listing is fetched whole before any table is made, so its size can presize the table.
  std::string path = vxbind::getArg<std::string>(L, 1);
  std::vector<std::string> names = getDirectoryContents(path);
  // Array slots for every name are reserved up front, and lua_rawseti fills them without
  // metamethods. Index i + 1 maps the 0-based listing onto Lua's 1-based array, so {"a", "b"}
  // becomes t[1] = "a", t[2] = "b".
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    lua_pushlstring(L, names[i].data(), names[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  // The one result is the new table left on top of the stack.
  return 1;
}

// Each wrapper from here on forwards its arguments unchanged and adds no checks of its own.
// writeToFile, openFile and both directory creators return nothing to Lua.
std::string luaGetFileContents(std::string path) { return getFileContents(path); }
void luaWriteToFile(std::string path, std::string contents) { writeToFile(path, contents); }
std::string luaGetSavePath(std::string relativePath) { return getSavePath(relativePath); }
std::string luaGetResourcePath(std::string relativePath) { return getResourcePath(relativePath); }
void luaCreateDirectoriesForDirPath(std::string path) { createDirectoriesIfNeededForDirPath(path); }
void luaCreateDirectoriesForFilePath(std::string path) { createDirectoriesIfNeededForFilePath(path); }
std::string luaFileExtensionFromPath(std::string path) { return fileExtensionFromPath(path); }
std::string luaRemoveExtensionForPath(std::string path) { return removeExtensionForPath(path); }
std::string luaFileNameFromPath(std::string path) { return fileNameFromPath(path); }
bool luaIsDirectoryAtPath(std::string path) { return isDirectoryAtPath(path); }
bool luaIsSymLinkAtPath(std::string path) { return isSymLinkAtPath(path); }
// zipDirectory takes the folder first and then the archive path; unzipArchive takes the archive
// first and then the destination.
bool luaZipDirectory(std::string directory, std::string archive) { return zipDirectory(directory, archive); }
bool luaUnzipArchive(std::string archive, std::string destination) { return unzipArchive(archive, destination); }
bool luaRemoveDirectory(std::string path) { return removeDirectory(path); }
bool luaRemoveFile(std::string path) { return removeFile(path); }
void luaOpenFile(std::string path) { openFile(path); }

}  // namespace

void registerFileUtils(VXLuaEnvironment& environment) {
  // Only getDirectoryContents uses addCFunction, since it reads its own argument and pushes its
  // own result.
  vxbind::getGlobalNamespace(environment.state())
      .beginNamespace("fileUtils")
      .addFunction("fileSizeAtPath", &luaFileSizeAtPath)
      .addFunction("fileExistsAtPath", &luaFileExistsAtPath)
      .addCFunction("getDirectoryContents", &vxbind::protectedEntry<&luaGetDirectoryContents>)
      .addFunction("getFileContents", &luaGetFileContents)
      .addFunction("writeToFile", &luaWriteToFile)
      .addFunction("getSavePath", &luaGetSavePath)
      .addFunction("getResourcePath", &luaGetResourcePath)
      .addFunction("createDirectoriesIfNeededForDirPath", &luaCreateDirectoriesForDirPath)
      .addFunction("createDirectoriesIfNeededForFilePath", &luaCreateDirectoriesForFilePath)
      .addFunction("fileExtensionFromPath", &luaFileExtensionFromPath)
      .addFunction("removeExtensionForPath", &luaRemoveExtensionForPath)
      .addFunction("fileNameFromPath", &luaFileNameFromPath)
      .addFunction("isDirectoryAtPath", &luaIsDirectoryAtPath)
      .addFunction("isSymLinkAtPath", &luaIsSymLinkAtPath)
      .addFunction("zipDirectory", &luaZipDirectory)
      .addFunction("unzipArchive", &luaUnzipArchive)
      .addFunction("removeDirectory", &luaRemoveDirectory)
      .addFunction("removeFile", &luaRemoveFile)
      .addFunction("openFile", &luaOpenFile)
      .endNamespace();
}
