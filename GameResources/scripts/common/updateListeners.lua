-- common/updateListeners: the functions that scripts add to be called on every step or frame
-- ("mainThread/controller", "logicThread/logic"), each called on its own: an error in one stays
-- with it, the others still run, and the log is not filled with the same error every step.
--
--   local listeners = vxrequire("common/updateListeners").new()
--   listeners:add(func, level)  -- func: a function, or a table or userdata with a __call
--                               -- metamethod. Who added it is the script running `level` calls
--                               -- above add (1, the default: the caller of add): an application
--                               -- mod's folder names the mod, else the script file. Anything
--                               -- else (nil, a number, a table without __call) is not added: an
--                               -- "ERROR:" line names the script that tried.
--   listeners:call(dt)          -- calls each with the arguments, in the order they were added
--   listeners:clear()           -- drops them all (the scripts start again, the program ends)
--
-- A listener's first error is logged with its traceback,
--   ERROR: mod <name>: update listener failed: <error>
-- and its later ones are counted: one line with the count and the last error when the count
-- reaches 10, 100, 1000 and so on, and, when the list is cleared with failures not yet reported,
--   ERROR: mod <name>: update listener failed <N> times in all, last: <error>
-- The engine has the lists cleared before it drops a thread's scripts (mainThread/controller's
-- and logicThread/logic's scriptsEnding). A listener that fails goes on being called: it may
-- work again.

local updateListeners = {}
updateListeners.__index = updateListeners

-- Who runs `level` calls up the stack (1: the function that called ownerOf; C functions such as
-- pcall are passed by, up to the script that called them), and where: "mod <name>" when its
-- source file lies in the folder of an enabled application mod, else the source file; then
-- "file:line".
local function ownerOf(level)
	level = level + 1
	local info = debug.getinfo(level, "Sl")
	while info and info.what == "C" do
		level = level + 1
		info = debug.getinfo(level, "Sl")
	end
	if not info then return "?", "?" end
	local source = info.source or "?"
	if source:sub(1, 1) ~= "@" then return info.short_src, info.short_src .. ":" .. tostring(info.currentline) end
	local file = source:sub(2)
	local place = file .. ":" .. tostring(info.currentline)
	for _, script in ipairs(vxrequire("common/modManager").mainThreadScripts or {}) do
		local folder = script.folder
		if type(folder) == "string" and folder ~= "" then
			if folder:sub(-1) ~= "/" then folder = folder .. "/" end
			if file:sub(1, #folder) == folder then return "mod " .. script.name, place end
		end
	end
	return file, place
end
updateListeners.ownerOf = ownerOf

local function firstLine(text)
	return (tostring(text):match("^[^\n]*"))
end

function updateListeners.new()
	return setmetatable({ entries = {} }, updateListeners)
end

-- Whether `value` can be called: a function, or a value whose metatable has __call (read past a
-- __metatable field, as the call itself finds it).
local function callable(value)
	if type(value) == "function" then return true end
	local meta = debug.getmetatable(value)
	return type(meta) == "table" and meta.__call ~= nil
end

function updateListeners:add(func, level)
	local owner, place = ownerOf((level or 1) + 1)
	if not callable(func) then
		log(string.format("ERROR: %s: an update listener must be a function or have a __call metamethod; %s at %s is not added",
			owner, type(func), place))
		return
	end
	self.entries[#self.entries + 1] = { func = func, owner = owner, failures = 0, reported = 0, nextReport = 10 }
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
