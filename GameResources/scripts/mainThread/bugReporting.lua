-- mainThread/bugReporting: the main thread's link to bug reports.
--
-- The engine calls setBridge(bugReporting) after every (re)build of the environment, with its
-- "BugReporting" object: setCallback(function(finished, status, progress, total, detail)),
-- startBugReport(reportID, worldID or nil, includeLogs, includeWorldSave, title, completeTitle,
-- description or nil, contact or nil), cancelCurrentReport() and the read-only property
-- exitedCleanlyLastRun.

local bugReporting = {
	bridge = nil,
}

function bugReporting:setBridge(bridge)
	self.bridge = bridge
end

return bugReporting
