/*
 * Builds and tears down the server worlds the tests run against. A WorldHarness makes a Lua
 * environment, adds its module folder, swaps in the modules the test wrote, then makes a Server
 * whose world is either created or loaded. create and reopen both go through makeServer and differ
 * only in the creating flag and in calling createWorld or loadWorld. reopen closes first, so a
 * harness holds at most one Server and environment at a time. The free helpers pre-generate a
 * seed's planet before forking, run a body in a forked child while capturing its standard error,
 * and write text files and mod folders.
 */
#include "ServerWorldTestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "common/TestSupport.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/PlanetTestSupport.h"

namespace server_test {

// The module folder is made once per harness, so modules written by replaceModule are still found
// by each environment that reopen makes later.
WorldHarness::WorldHarness(std::string playerID_, std::string worldID_)
    : playerID(std::move(playerID_)),
      worldID(std::move(worldID_)),
      moduleFolder_(scripting_test::makeModuleFolder()) {}

// Closing drops the Server before the environment it was given.
WorldHarness::~WorldHarness() { close(); }

std::string WorldHarness::worldFolder(const std::string& subPath) const {
  return getPlayerWorldPath(playerID, worldID, subPath);
}

std::string WorldHarness::newWorldFolder(const std::string& subPath) const {
  return getPlayerNewWorldPath(playerID, worldID, subPath);
}

void WorldHarness::placePreGenCache(const std::string& seedText) {
  // The seed goes through the same text-to-int32 conversion as in preGenerateBeforeForking, so
  // both name the same pre-generation.
  const auto seed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(seedText));
  createDirectoriesIfNeededForDirPath(newWorldFolder());
  if (!planet_test::preGenForSeed(seed).writeCache(newWorldFolder("terrainPreGenCache"))) {
    throw std::runtime_error("cannot write the pre-generation cache");
  }
}

void preGenerateBeforeForking(const std::string& seedText) {
  planet_test::preGenForSeed(static_cast<int32_t>(RandomNumberGenerator::seedFromText(seedText)));
}

void WorldHarness::replaceModule(const std::string& path, const std::string& source) {
  // The test's source is written under "worldtest/" and not over the resource module; the swap
  // itself happens in makeServer, through package.loaded.
  const std::string modulePath = "worldtest/" + path;
  scripting_test::writeModule(moduleFolder_, modulePath, source);
  replacedModules_.emplace_back(path, modulePath);
}

void WorldHarness::makeServer(bool creating) {
  environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Server");
  scripting_test::addSearchFolder(*environment, moduleFolder_);
  if (onEnvironment) onEnvironment(*environment);
  // These package.loaded entries are set before the Server exists, so the world's first vxrequire
  // of the path already gets the replacement. onEnvironment runs before them.
  for (const auto& [path, replacement] : replacedModules_) {
    scripting_test::run(*environment, "package.loaded['" + path + "'] = vxrequire('" + replacement + "')");
  }
  server = std::make_unique<Server>(environment.get(), playerID, workshopFolders, modSearchPaths, false,
                                    serverWorldFactory());
  server->worldID = worldID;
  // The creating flag is set before init, so init already sees whether this is a creation or a
  // load.
  server->worldBeingCreated = creating;
  server->init();
  createDirectoriesIfNeededForDirPath(server->publicFolderPath);
}

bool WorldHarness::create(const std::string& seedText, const std::string& name,
                          const std::vector<std::string>& enabledMods, const std::string& options,
                          bool withCache) {
  if (withCache) placePreGenCache(seedText);
  makeServer(true);
  const bool created = server->getWorld()->createWorld(environment.get(), worldID, name, seedText, options,
                                                       enabledMods);
  // worldReady follows the result, so a failed create leaves the server marked not ready.
  server->worldReady = created;
  return created;
}

bool WorldHarness::reopen() {
  // The old Server and environment are destroyed before new ones open the same world folder.
  close();
  makeServer(false);
  const bool loaded = server->getWorld()->loadWorld(environment.get(), worldID);
  server->worldReady = loaded;
  return loaded;
}

void WorldHarness::close() {
  // The Server holds the raw environment pointer it was given in makeServer, so it must go first.
  server.reset();
  environment.reset();
}

std::string fileBytes(const std::string& path) { return pelmora_test::fileContents(path); }

ChildOutcome runInChild(const std::function<void()>& body) {
  const std::string path = pelmora_test::makeTempDir("pelmora-child") + "/stderr.txt";
  ChildOutcome outcome;
  // Buffered output is flushed before fork; otherwise both the parent and the child could write
  // the same pending bytes.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // In the child, file descriptor 2 is pointed at the temporary file. Exit code 90 means the
    // redirect itself failed, before the body ran.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(90);
    body();
    std::fflush(nullptr);
    // _exit skips the atexit handlers and static destructors that the child inherited from the
    // test process.
    _exit(0);
  }
  int status = 0;
  // If fork or waitpid fails, exitCode stays -1 and standardError stays empty. A child ended by a
  // signal also keeps -1, but its captured output is still read.
  if (child < 0 || waitpid(child, &status, 0) != child) return outcome;
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  outcome.standardError = pelmora_test::fileContents(path);
  return outcome;
}

void writeTextFile(const std::string& path, const std::string& contents) {
  createDirectoriesIfNeededForFilePath(path);
  if (!writeToFile(path, contents)) throw std::runtime_error("cannot write " + path);
}

void writeModFolder(const std::string& folder, const std::string& version, const std::string& extraLines) {
  writeTextFile(pathByAppendingPathComponent(folder, "modInfo.txt"),
                "name = " + fileNameFromPath(folder) + "\nversion = " + version + "\n" + extraLines);
}

}  // namespace server_test
