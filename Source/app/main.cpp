#include "app/Startup.h"
// Installs the crash hooks and starts the crash reporter during static initialisation.
#include "foundation/CrashHandler.h"

int main() { return runEngine(); }
