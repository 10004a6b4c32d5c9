#include "app/Startup.h"

#include <SDL2/SDL.h>

#include <chrono>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Timer.h"
#include "foundation/ZipArchive.h"
#include "platform/MessageBox.h"

namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void rotateMainLog() {
  std::string current = getSavePath("mainLog.log");
  if (fileExistsAtPath(current)) copyFileOrDir(current, getSavePath("prevMainLog.log"));
}

}  // namespace

int runEngine() {
  if (getSavePath("").empty()) {
    platform::showMessageBox(platform::MessageBoxKind::Error, "Error",
                             "Could not find or create the save folder.");
    return 0;
  }
  setCurrentThreadPriority(2);
  SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_EVENTS);

  rotateMainLog();
  logStartTime = steadyNow();
  openThreadLog(getSavePath("mainLog.log"));

  SDL_version version;
  SDL_GetVersion(&version);
  VXLog("SDL version:%d.%d.%d", version.major, version.minor, version.patch);
  VXLog("Pelmora started");

  SDL_Quit();
  return 0;
}
