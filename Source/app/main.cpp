// The process entry: builds the one application object (its constructor is the whole start-up)
// and runs the main loop until the player quits. The application object and what it owns are
// never torn down; the process ends with exit code 0.
#include "app/Controller.h"
// Installs the crash hooks and starts the crash reporter during static initialisation.
#include "foundation/CrashHandler.h"

int main() {
  Controller* controller = new Controller();
  return runMainLoop(*controller);
}
