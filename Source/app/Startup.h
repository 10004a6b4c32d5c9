#pragma once

// The start-up steps the engine performs today: resolve the save folder (a message box and exit
// code 0 when there is none), raise the main thread's priority, initialise SDL, rotate the main
// log into "prevMainLog.log", start the log clock and open "mainLog.log". Returns the process's
// exit code.
int runEngine();
