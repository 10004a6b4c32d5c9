/*
 * Runs one bug report at a time: startBugReport (or, at construction, a report left unfinished in
 * the application database) stores the report's settings under the "bugReport_" keys. startWorker
 * then starts a thread that stages the chosen files, zips them and uploads the archive. The worker
 * and the main thread share only the two queues: cancelCurrentReport pushes into cancelQueue, and
 * the worker pushes statuses into statusQueue. update() drains statusQueue on the main thread into
 * the script callback. A finished status ends the report: update() drops the stored report
 * identifier, joins the worker and frees both queues, and only then can a new report start.
 */
#include "app/BugReporting.h"

#include <zip.h>

#include <algorithm>
#include <climits>

#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace {

// Only the report identifier's presence decides at construction whether a report is resumed; the
// two include flags are stored by presence (value "1"), not by value.
constexpr const char* kKeyReportID = "bugReport_reportID";
constexpr const char* kKeyWorldID = "bugReport_worldID";
constexpr const char* kKeyTitle = "bugReport_reportTitle";
constexpr const char* kKeyTitleComplete = "bugReport_reportTitleComplete";
constexpr const char* kKeyIncludeLogs = "bugReport_includeLogs";
constexpr const char* kKeyIncludeWorldSave = "bugReport_includeWorldSave";
constexpr const char* kKeyDescription = "bugReport_description";
constexpr const char* kKeyContact = "bugReport_contact";

// Builds a final status; progress and total default to 0, and only the "fileTooLarge" path passes
// a total, the archive's size.
BugReportStatus finishedStatus(const char* status, int32_t progress = 0, int32_t total = 0) {
  BugReportStatus record;
  record.status = status;
  record.finished = true;
  record.progress = progress;
  record.total = total;
  return record;
}

// A text argument (strings and numbers as Lua writes them); false for nil and other kinds.
bool textArgument(lua_State* L, int index, std::string& text) {
  // The kind is checked first, and the conversion runs on a pushed copy, because lua_tolstring
  // turns a number into a string in place; this leaves the caller's argument untouched. Example:
  // the integer 42 yields the text "42".
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
  lua_pushvalue(L, index);
  size_t length = 0;
  const char* value = lua_tolstring(L, -1, &length);
  text.assign(value, length);
  lua_pop(L, 1);
  return true;
}

// A report carries the world's own files, never one that a link below the world folder points
// to: a link is left out, with an "ERROR:" line that names it.
bool leftOutAsLink(const std::string& path) {
  if (!isSymLinkAtPath(path)) return false;
  VXLog("ERROR:Leaving %s out of the bug report: it is a symbolic link", path);
  return true;
}

// Copies one file or folder into the report's staging folder, never through a link. Folders
// holding a link or a special file, and special files, are refused by the copy itself.
bool copyForReport(const std::string& source, const std::string& destination) {
  // Short-circuits, so a link never reaches copyFileOrDir.
  return !leftOutAsLink(source) && copyFileOrDir(source, destination);
}

// The world's logs one entry at a time, so that an entry left out (a link, a folder holding one,
// a file that cannot be read) leaves the others in the report. False only when there is no logs
// folder to copy from, or it is itself a link.
bool copyWorldLogs(const std::string& source, const std::string& destination) {
  // A logs path that is a link or not a folder goes through copyForReport whole: a link is logged
  // and gives false, and anything else gives copyFileOrDir's own result.
  if (isSymLinkAtPath(source) || !isDirectoryAtPath(source)) return copyForReport(source, destination);
  createDirectoriesIfNeededForDirPath(destination);
  // Each entry's result is ignored, so one entry left out does not stop the others, and the
  // function still returns true.
  for (const std::string& name : getDirectoryContents(source)) {
    copyForReport(pathByAppendingPathComponent(source, name), pathByAppendingPathComponent(destination, name));
  }
  return true;
}

}  // namespace

// responseBuffer and the other members are ready before the body runs resumeStoredReport, which
// may start a worker that uploads into them at once.
BugReporting::BugReporting(std::string playerID_, Database* appDatabase_, bool exitedCleanlyLastRun_)
    : appDatabase(appDatabase_),
      exitedCleanlyLastRun(exitedCleanlyLastRun_),
      playerID(std::move(playerID_)),
      responseBuffer(VXS3::kResponseBufferBytes) {
  resumeStoredReport();
}

// The worker reads this object's fields and queues, so it must end before they go. A worker that
// is still set and joinable here means its finished status was never taken by update().
BugReporting::~BugReporting() {
  if (workerThread && workerThread->joinable()) workerThread->join();
}

void BugReporting::resumeStoredReport() {
  const std::string storedID = appDatabase->dataForKey(kKeyReportID);
  // An empty stored identifier means no report was left unfinished.
  if (storedID.empty()) return;
  const std::string storedWorld = appDatabase->dataForKey(kKeyWorldID);
  // The stored identifiers become path components in reportFolder, so they get the same checks as
  // in startBugReport. A failing pair drops every bugReport_ key, so the check does not repeat at
  // each start.
  if (!isSinglePathComponent(storedID) || (!storedWorld.empty() && !isWorldIdentifier(storedWorld))) {
    VXLog("ERROR:Dropping a stored bug report whose identifiers are not valid names");
    for (const char* key : {kKeyReportID, kKeyWorldID, kKeyTitle, kKeyTitleComplete, kKeyIncludeLogs,
                            kKeyIncludeWorldSave, kKeyDescription, kKeyContact}) {
      appDatabase->removeDataForKey(key);
    }
    return;
  }
  // statusReceived is still false from construction, so a callback set before the worker's first
  // status is not called with an empty lastStatus.
  reportInProgress = true;
  cancelRequested = false;
  reportID = storedID;
  worldID = storedWorld;
  reportTitle = appDatabase->dataForKey(kKeyTitle);
  reportTitleComplete = appDatabase->dataForKey(kKeyTitleComplete);
  description = appDatabase->dataForKey(kKeyDescription);
  contact = appDatabase->dataForKey(kKeyContact);
  // A missing key reads as false, because the flags are stored by presence.
  includeLogs = appDatabase->hasKey(kKeyIncludeLogs);
  includeWorldSave = appDatabase->hasKey(kKeyIncludeWorldSave);
  startWorker();
}

void BugReporting::registerLua(VXLuaEnvironment* environment) {
  // startBugReport is bound with the raw lua_State and reads its own arguments from index 2 on.
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<BugReporting>("BugReporting")
      .addFunction("setCallback", &BugReporting::setCallback)
      .addFunction("startBugReport", &BugReporting::startBugReport)
      .addFunction("cancelCurrentReport", &BugReporting::cancelCurrentReport)
      .addProperty("exitedCleanlyLastRun", &BugReporting::getExitedCleanlyLastRun)
      .endClass();
  // Without the module the bridge is simply not set; a Lua error in setBridge is caught, so
  // registration goes on.
  if (VXLuaModule* module = environment->getModule("mainThread/bugReporting")) {
    try {
      module->callFunction("setBridge", this);
    } catch (const LuaException&) {
      // Logged by the module call.
    }
  }
}

void BugReporting::releaseLuaReferences() {
  callbackReplaced = false;
  // The callback holds a reference into the environment's state, so it must go before that state
  // closes.
  statusCallback.reset();
  exitedCleanlyLastRun = true;
}

void BugReporting::callCallback(const BugReportStatus& status) {
  if (!statusCallback) return;
  // Held here while it runs: the script may give a new callback from inside it.
  std::unique_ptr<VXLuaRef> callback = std::move(statusCallback);
  callbackReplaced = false;
  lua_State* L = callback->state();
  try {
    // A refusal reaches the script as (true, "error", 0, 0) with no fifth argument; every other
    // status gets five arguments, with nil standing for an empty detail.
    if (status.status == "error") {
      VXLuaRefCall(*callback, true, status.status, 0, 0);
    } else if (status.detail.empty()) {
      VXLuaRefCall(*callback, status.finished, status.status, status.progress, status.total, LuaRef(L));
    } else {
      VXLuaRefCall(*callback, status.finished, status.status, status.progress, status.total, status.detail);
    }
  } catch (const LuaException&) {
    // Logged by the call.
  }
  // The held callback is put back only when statusCallback is still empty and setCallback did not
  // run meanwhile. Otherwise the newer callback stays, and the held one is destroyed when
  // `callback` leaves scope.
  if (!statusCallback && !callbackReplaced) statusCallback = std::move(callback);
  callbackReplaced = false;
}

void BugReporting::refuse() {
  callCallback(finishedStatus("error"));
}

void BugReporting::setCallback(const LuaRef& callback) {
  // callbackReplaced tells a callCallback that is running the previous callback not to put it
  // back. A report already under way replays lastStatus at once, so a script that sets its
  // callback late still sees the current state.
  callbackReplaced = true;
  statusCallback.reset();
  statusCallback = std::make_unique<VXLuaRef>(callback);
  if (reportInProgress && statusReceived) callCallback(lastStatus);
}

// Arguments from index 2: report identifier, world identifier or nil, include logs, include world
// save, title, complete title, description and contact.
int BugReporting::startBugReport(lua_State* L) {
  std::string newReportID, newWorldID, title, titleComplete, newDescription, newContact;
  const bool validID = textArgument(L, 2, newReportID) && isSinglePathComponent(newReportID);
  const bool hasWorld = !lua_isnil(L, 3);
  // A world argument that is present but is neither a string nor a number fails here, since
  // textArgument returns false for it.
  const bool validWorld = !hasWorld || (textArgument(L, 3, newWorldID) && isWorldIdentifier(newWorldID));
  // A running report is refused without a log line, and only invalid identifiers are logged.
  // Either way the scripts get the error status and nothing is stored.
  if (reportInProgress || !validID || !validWorld) {
    if (!reportInProgress && (!validID || !validWorld)) {
      VXLog("ERROR:A bug report needs a report identifier that is one name and a world identifier of 40 hex digits");
    }
    refuse();
    return 0;
  }
  // lua_toboolean gives false only for nil and false; any other value, including 0, counts as
  // true.
  const bool logs = lua_toboolean(L, 4) != 0;
  const bool worldSave = lua_toboolean(L, 5) != 0;
  // A title argument that is not text leaves its string empty.
  textArgument(L, 6, title);
  textArgument(L, 7, titleComplete);
  const bool hasDescription = textArgument(L, 8, newDescription);
  const bool hasContact = textArgument(L, 9, newContact);

  // Everything resumeStoredReport needs is written before startWorker, so a process that ends
  // mid-report can take it up again. statusReceived is cleared so that setCallback does not replay
  // the previous report's last status.
  reportInProgress = true;
  cancelRequested = false;
  statusReceived = false;
  // Cleared first, so a report without a world does not keep the previous report's world, which
  // reportFolder would otherwise use.
  worldID.clear();
  appDatabase->setData(newReportID, kKeyReportID);
  if (hasWorld) {
    worldID = newWorldID;
    appDatabase->setData(worldID, kKeyWorldID);
  } else {
    appDatabase->removeDataForKey(kKeyWorldID);
  }
  appDatabase->setData(title, kKeyTitle);
  appDatabase->setData(titleComplete, kKeyTitleComplete);
  if (logs) appDatabase->setData("1", kKeyIncludeLogs); else appDatabase->removeDataForKey(kKeyIncludeLogs);
  if (worldSave) appDatabase->setData("1", kKeyIncludeWorldSave); else appDatabase->removeDataForKey(kKeyIncludeWorldSave);
  description = hasDescription ? newDescription : std::string();
  // An empty description or contact is stored by removing its key; resumeStoredReport then reads
  // it back as empty.
  if (!description.empty()) appDatabase->setData(description, kKeyDescription); else appDatabase->removeDataForKey(kKeyDescription);
  contact = hasContact ? newContact : std::string();
  if (!contact.empty()) appDatabase->setData(contact, kKeyContact); else appDatabase->removeDataForKey(kKeyContact);
  // The fields the worker reads are set last, just before its thread starts, and they stay
  // unchanged until update() has joined it.
  reportID = newReportID;
  includeLogs = logs;
  includeWorldSave = worldSave;
  reportTitle = title;
  reportTitleComplete = titleComplete;
  startWorker();
  return 0;
}

void BugReporting::cancelCurrentReport() {
  // Only the first call of a report pushes; the worker pops at most one item before the upload,
  // and the uploader is handed the queue for the rest.
  if (!reportInProgress || cancelRequested) return;
  cancelRequested = true;
  cancelQueue->push(1);
}

void BugReporting::update() {
  if (!reportInProgress || !statusQueue) return;
  BugReportStatus status;
  // Statuses are handled in order. After a finished one the method returns at once, and the worker
  // sends nothing after a finished status.
  while (statusQueue->tryPop(status)) {
    lastStatus = status;
    statusReceived = true;
    callCallback(status);
    if (!status.finished) continue;
    // Removing the identifier key alone is enough to stop the next construction from resuming this
    // report.
    appDatabase->removeDataForKey(kKeyReportID);
    // The worker has pushed its last status and is returning, so this join waits only for its
    // exit.
    if (workerThread && workerThread->joinable()) workerThread->join();
    workerThread.reset();
    cancelQueue.reset();
    statusQueue.reset();
    // The callback goes with the report; the scripts must set one again for the next report.
    statusCallback.reset();
    reportInProgress = false;
    cancelRequested = false;
    return;
  }
}

void BugReporting::startWorker() {
  // Fresh queues are made for each report before the thread starts, since the thread uses them at
  // once. The captured `this` stays valid because the destructor joins the thread.
  cancelQueue = std::make_unique<ThreadSafeQueue<uint8_t>>();
  statusQueue = std::make_unique<ThreadSafeQueue<BugReportStatus>>();
  workerThread = std::make_unique<std::thread>([this] { runWorker(); });
}

std::string BugReporting::reportFolder() const {
  // reportID and worldID were checked as single names, so the result is always one folder below
  // bugReports.
  if (!worldID.empty()) return getPlayerWorldPath(playerID, worldID, "") + "/bugReports/" + reportID;
  return getSavePath("bugReports") + "/" + reportID;
}

bool BugReporting::makeArchive(const std::string& folder) {
  const std::string staging = folder + "/staging";
  const std::string temporary = folder + "/reportTmp.zip";
  const std::string finished = folder + "/report.zip";
  int error = 0;
  // The archive is written under a temporary name and renamed only when both adding and zip_close
  // succeeded. A "report.zip" that exists is therefore complete, and runWorker uploads it as it is
  // on resume.
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  const bool added = addDirectoryToZip(staging, staging, archive);
  const bool closed = zip_close(archive) == 0;
  // When zip_close fails the handle stays open; zip_discard frees it without writing.
  if (!closed) zip_discard(archive);
  if (added && closed) moveFileAtPathToPath(temporary, finished);
  // The result is checked on disk rather than taken from the steps, so a failed rename also gives
  // false.
  return fileExistsAtPath(finished) && !isDirectoryAtPath(finished);
}

void BugReporting::runWorker() {
  const std::string logPath = getSavePath("bugReportLog.log");
  const std::string backupPath = logPath + ".backup.log";
  // The previous report's worker log is copied aside before this worker's log is opened; it goes
  // into the report as "prevBugReportLog.log".
  if (fileExistsAtPath(logPath)) copyFileOrDir(logPath, backupPath);
  openThreadLog(logPath);

  const std::string folder = reportFolder();
  const std::string staging = folder + "/staging";
  const std::string archivePath = folder + "/report.zip";
  auto send = [this](const BugReportStatus& status) { statusQueue->push(status); };

  // An existing archive comes from an earlier run's report that was cut short, so staging is
  // skipped and that archive is uploaded.
  if (!fileExistsAtPath(archivePath)) {
    // Clears a temporary archive left by an interrupted makeArchive.
    removeFile(folder + "/reportTmp.zip");
    // Each part counts as ready only when requested. Without a world, requested logs count as
    // ready even if none of the save folder's logs exist.
    bool logsReady = includeLogs;
    bool worldReady = includeWorldSave;
    const std::string worldFolder = worldID.empty() ? std::string() : getPlayerWorldPath(playerID, worldID, "");
    if (includeLogs) {
      const std::string logs = staging + "/logs";
      createDirectoriesIfNeededForDirPath(logs);
      if (!worldID.empty()) logsReady = copyWorldLogs(worldFolder + "/logs", logs);
      const std::pair<std::string, const char*> saveLogs[] = {{getSavePath("crashLog.log"), "/crashLog.log"},
                                                               {backupPath, "/prevBugReportLog.log"},
                                                               {getSavePath("mainLog.log"), "/mainMenuLog.log"},
                                                               {getSavePath("prevMainLog.log"), "/prevMainLog.log"}};
      for (const auto& [source, name] : saveLogs) {
        // The save folder's logs are optional, and their copy results are not checked.
        if (fileExistsAtPath(source)) copyForReport(source, logs + name);
      }
    }
    if (includeWorldSave && !worldID.empty()) {
      auto copyDatabaseFolder = [&](const char* name) {
        if (leftOutAsLink(worldFolder + name)) return false;
        createDirectoriesIfNeededForDirPath(staging + name);
        return copyDatabase(worldFolder + name, staging + name);
      };
      // The chain stops at the first failure. The world copy is not ready when worlddb, serverdb,
      // cameraPaths (when present) or config.xml fails; typeMap's result is not checked.
      worldReady = copyDatabaseFolder("/worlddb") && copyDatabaseFolder("/serverdb");
      if (worldReady && fileExistsAtPath(worldFolder + "/cameraPaths")) {
        worldReady = copyForReport(worldFolder + "/cameraPaths", staging + "/cameraPaths");
      }
      if (worldReady) worldReady = copyForReport(worldFolder + "/config.xml", staging + "/config.xml");
      if (worldReady) copyForReport(worldFolder + "/typeMap", staging + "/typeMap");
    }
    // Staging is created even when nothing was copied, so info.txt can always be written.
    createDirectoriesIfNeededForDirPath(staging);
    writeToFile(staging + "/info.txt",
                reportTitleComplete + "\n\n" + description + "\n\n" + "Contact:" + contact);
    // An archive is made only when at least one requested part is ready. Example: logs not
    // requested and the world copy failed gives "zipFailed" without any archive.
    const bool made = (logsReady || worldReady) && isDirectoryAtPath(staging) && makeArchive(folder);
    if (!made) {
      VXLog("ERROR:Failed to create bug report.");
      if (!removeDirectory(folder)) VXLog("ERROR:Failed to remove bugReportDir:%s", folder);
      send(finishedStatus("zipFailed"));
      return;
    }
  }
  uint8_t cancel = 0;
  // Cancellation is checked once, after staging. A cancel that arrives later stays in the queue
  // for the uploader.
  if (cancelQueue->tryPop(cancel) && cancel != 0) {
    send(finishedStatus("cancelled"));
    return;
  }
  const int64_t size = fileSizeAtPath(archivePath);
  VXLog("fileSize:%d", static_cast<long long>(size));
  // Resumed archives are checked too. The size goes into total, clipped to INT32_MAX to fit the
  // 32-bit field.
  if (size > kMaxArchiveBytes) {
    VXLog("ERROR:Failed to create bug report due to large file size.");
    if (!removeDirectory(folder)) VXLog("ERROR:Failed to remove bugReportDir:%s", folder);
    send(finishedStatus("fileTooLarge", 0, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX))));
    return;
  }
  // Sends "uploading" at 0 of 0 before the upload, which may push its own progress into
  // statusQueue.
  BugReportStatus uploading;
  uploading.status = "uploading";
  send(uploading);
  BugReportStatus result =
      uploader.uploadBugReportFile(responseBuffer, archivePath, reportID, reportTitle, *cancelQueue, *statusQueue);
  // Whatever the upload returns is marked final, so update() ends the report with it.
  result.finished = true;
  VXLog("Upload complete");
  // The folder is removed whatever the upload's result, so its files are not kept for a later run.
  if (!removeDirectory(folder)) VXLog("ERROR:Failed to remove staging dir:%s", folder);
  send(result);
}
