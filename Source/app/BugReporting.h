#pragma once
// Bug reports filed by the main thread's scripts: the player's text and, on request, the log
// files and a copy of the current world are packed into a zip archive on a worker thread and
// uploaded (VXS3), while the scripts follow the progress through one callback
// callback(finished, status, progress, total, detail).
//
// The application builds one at start-up (after the application database and the "running.txt"
// check) and keeps it for the life of the process. A report's settings stay in the application
// database ("bugReport_" keys) until it has finished, so a report cut short by the end of the
// process is taken up again at the next construction: an existing "report.zip" is uploaded as it
// is, otherwise the archive is made again.
//
// The copy of the world never reads through a symbolic link below the world folder: a link (or a
// folder holding one, or a named pipe) is left out with an "ERROR:" line, and the report goes on
// with the rest.
//
// Report identifiers must be one path component and world identifiers 40 lower-case hex digits;
// anything else is refused ((true, "error", 0, 0)) and touches nothing.
//
// Threads: the main thread runs the Lua methods, update() and the database writes; the worker
// reads the report fields (unchanged while a report runs) and touches the file system. They meet
// only in the two queues. The worker is joined once its finished status has been taken.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/BugReportStatus.h"
#include "app/VXS3.h"
#include "foundation/ThreadSafeQueue.h"
#include "scripting/bind/LuaRef.h"

class Database;
class VXLuaEnvironment;
class VXLuaRef;

class BugReporting {
 public:
  static constexpr int64_t kMaxArchiveBytes = 536870912;

  BugReporting(std::string playerID, Database* appDatabase, bool exitedCleanlyLastRun);
  // Waits for a running worker (the process is ending).
  ~BugReporting();
  BugReporting(const BugReporting&) = delete;
  BugReporting& operator=(const BugReporting&) = delete;

  // Registers the class "BugReporting" and hands this object to "setBridge" of
  // "mainThread/bugReporting".
  void registerLua(VXLuaEnvironment* environment);
  // Takes the worker's statuses and passes them to the callback (once per fixed step).
  void update();
  // The main Lua environment is about to be destroyed: the callback goes, and from now on the
  // last run counts as clean.
  void releaseLuaReferences();

  // ---- The scripts' class ----
  void setCallback(const LuaRef& callback);
  int startBugReport(lua_State* L);
  void cancelCurrentReport();
  bool getExitedCleanlyLastRun() const { return exitedCleanlyLastRun; }

  // The folder of a report (with a world: in the world's folder; else in the save folder).
  std::string reportFolder() const;

  Database* appDatabase;
  bool exitedCleanlyLastRun;
  std::unique_ptr<std::thread> workerThread;
  bool reportInProgress = false;
  bool cancelRequested = false;
  std::string playerID;
  std::string reportID, worldID;
  bool includeLogs = false, includeWorldSave = false;
  std::string reportTitle, reportTitleComplete, description, contact;
  std::unique_ptr<VXLuaRef> statusCallback;
  BugReportStatus lastStatus;
  bool statusReceived = false;
  std::unique_ptr<ThreadSafeQueue<uint8_t>> cancelQueue;
  std::unique_ptr<ThreadSafeQueue<BugReportStatus>> statusQueue;
  std::vector<char> responseBuffer;
  // The upload (its settings path and response wait can be changed before a report starts).
  VXS3 uploader;

 private:
  void resumeStoredReport();
  void startWorker();
  void runWorker();
  // Packs the staging folder into "report.zip"; true when the archive exists afterwards.
  bool makeArchive(const std::string& folder);
  void callCallback(const BugReportStatus& status);
  // setCallback ran (possibly from inside the callback being called).
  bool callbackReplaced = false;
  void refuse();
};
