// The process entry: builds the one application object (its constructor is the whole start-up)
// and runs the main loop until the player quits. The application object and what it owns are
// never torn down, but for the main-thread Lua side, closed after the loop so that the values the
// scripts hold are destroyed with their state; the process ends with exit code 0.
#include "app/Controller.h"
// Installs the crash hooks and starts the crash reporter during static initialisation.
#include "foundation/CrashHandler.h"

int main() {
  Controller* controller = new Controller();
  const int code = runMainLoop(*controller);
  controller->closeMainThreadLua();
  return code;
}
