-- common/updateListeners: the functions that scripts add to be called on every step or frame
-- ("mainThread/controller", "logicThread/logic"), each called on its own: an error in one stays
-- with it, the others still run, and the log is not filled with the same error every step.
--
--   local listeners = vxrequire("common/updateListeners").new()
--   listeners:add(func)      -- who added it is told by where the function was written: an
--                            -- application mod's folder names the mod, else the script file
--   listeners:call(dt)       -- calls each with the arguments, in the order they were added
--   listeners:clear()        -- drops them all (the scripts start again)
--
-- A listener's first error is logged with its traceback,
--   ERROR: mod <name>: update listener failed: <error>
-- and its later ones are counted: one line with the count and the last error when the count
-- reaches 10, 100, 1000 and so on, and one for what was not yet reported when the list is
-- cleared. A listener that fails goes on being called: it may work again.

local updateListeners = {}
updateListeners.__index = updateListeners

-- Who wrote `func`: "mod <name>" when its source file lies in the folder of an enabled
-- application mod, else the source file.
local function ownerOf(func)
	local info = debug.getinfo(func, "S")
	local source = info and info.source or "?"
	if source:sub(1, 1) ~= "@" then return info and info.short_src or "?" end
	local file = source:sub(2)
	for _, script in ipairs(vxrequire("common/modManager").mainThreadScripts or {}) do
		local folder = script.folder
		if type(folder) == "string" and folder ~= "" then
			if folder:sub(-1) ~= "/" then folder = folder .. "/" end
			if file:sub(1, #folder) == folder then return "mod " .. script.name end
		end
	end
	return file
end
updateListeners.ownerOf = ownerOf

local function firstLine(text)
	return (tostring(text):match("^[^\n]*"))
end

function updateListeners.new()
	return setmetatable({ entries = {} }, updateListeners)
end

function updateListeners:add(func)
	self.entries[#self.entries + 1] = { func = func, owner = ownerOf(func), failures = 0, reported = 0, nextReport = 10 }
end

function updateListeners:call(...)
	for _, entry in ipairs(self.entries) do
		local ok, problem = xpcall(entry.func, debug.traceback, ...)
		if not ok then
			entry.failures = entry.failures + 1
			entry.lastProblem = firstLine(problem)
			if entry.failures == 1 then
				log("ERROR: " .. entry.owner .. ": update listener failed: " .. tostring(problem))
				entry.reported = 1
			elseif entry.failures == entry.nextReport then
				log(string.format("ERROR: %s: update listener failed %d times, last: %s", entry.owner, entry.failures,
					entry.lastProblem))
				entry.reported = entry.failures
				entry.nextReport = entry.nextReport * 10
			end
		end
	end
end

function updateListeners:clear()
	for _, entry in ipairs(self.entries) do
		if entry.failures > entry.reported then
			log(string.format("ERROR: %s: update listener failed %d times in all, last: %s", entry.owner, entry.failures,
				entry.lastProblem))
		end
	end
	self.entries = {}
end

return updateListeners
