#pragma once
// The crash handler: hooks for fatal signals and std::terminate, a reporter thread that sleeps
// until a crash or the end of the process, and "crashLog.log" in the save folder (the log banner
// followed by a stack trace of the crashing thread).
//
// The hooks are installed while the process-wide crash-handler object is constructed during
// static initialisation, before main runs, and stay in force until the process ends. Only
// executables that include this header get that object: the reference below pulls its object
// file out of the foundation library. Test binaries leave it out on purpose, so that nothing
// resolves the save folder before their main has chosen it.

#include <string>

enum CrashState {
  CRASH_STATE_RUNNING = 0,      // nothing has happened; the reporter sleeps
  CRASH_STATE_CRASHED = 1,      // a hook has stored the crash context and waits for the log
  CRASH_STATE_NORMAL_EXIT = 2,  // the process ends normally; the reporter ends without writing
  CRASH_STATE_ENDING = 3,       // the reporter has finished (after writing or not)
};

// Full path of "crashLog.log" in the save folder, fixed during static initialisation; empty when
// the save folder could not be found.
const std::string& crashLogPath();

// The current state of the crash handler (for diagnostics and tests).
CrashState currentCrashState();

extern int crashHandlerLinkAnchor;
[[gnu::used]] static int* const crashHandlerLinkReference = &crashHandlerLinkAnchor;
