-- common/modManager: decides which mods are active and in which order.
--
-- The engine's mod manager calls init once per environment and then reads two fields of this
-- module: "orderedCmodLibraryPaths" (native libraries in load order, after the base library) and
-- "resourceOverrides" (resource-relative path -> the file to use instead). The server also reads
-- "enabledModDirNamesAndVersionsByType".
--
-- A mod is a folder named after the mod (a workshop item's folder is named after its item id)
-- holding the data file "modInfo.txt": one "key = value" per line, blank lines and lines
-- starting with "#" ignored.
--
--   name = Better Trees               -- shown to players; the folder name when left out
--   version = 1.2
--   nativeLibrary = lib/betterTrees   -- inside the mod folder, without the platform's suffix
--   override = img/tree.png -> img/betterTree.png
--                                     -- resource path (as the engine asks for it) -> a file
--                                     -- inside the mod folder; one line per override. The file
--                                     -- must exist, hold something and be reached without a
--                                     -- symbolic link, else the override is refused (logged)
--   mainThreadScript = main.lua       -- an application mod's script, run on the main thread
--                                     -- each time its scripts start (mainThread/controller)
--
-- Paths in the data file are relative to the mod folder: absolute paths and ".." components are
-- refused (with a log line), so a mod can only supply its own files.
--
-- Order: the enabled application mods, then the world's mods; within each group by folder name.
-- A later mod's override of a resource path replaces an earlier one.

local modManager = {}

modManager.modInfoFileName = "modInfo.txt"
modManager.orderedCmodLibraryPaths = {}
modManager.resourceOverrides = {}
modManager.enabledModDirNamesAndVersionsByType = { app = {}, world = {} }
modManager.appSearchFolders = {}
-- The storefront's installed items' folders this environment was given (world creation offers them).
modManager.workshopFolders = {}
-- The enabled application mods' main-thread scripts, in load order:
-- { name = dir name, path = the script, folder = the mod's folder }.
modManager.mainThreadScripts = {}

local function logLine(text)
	LuaEnvironment:log(text)
end

-- A text that is used as one path component: not empty, not "." or "..", no separators and no
-- control characters.
local function isOneComponent(name)
	return type(name) == "string" and name ~= "" and name ~= "." and name ~= ".."
		and not name:find("[/\\%c]")
end
modManager.isOneComponent = isOneComponent

-- nil when the path names something inside a folder, else why it does not.
local function relativePathProblem(path)
	if type(path) ~= "string" or path == "" then return "it is empty" end
	if path:find("%c") then return "it holds control characters" end
	if path:find("^[/\\]") or path:find("^%a:") then return "it is an absolute path" end
	for component in path:gmatch("[^/\\]+") do
		if component == ".." then return "it has a \"..\" component" end
	end
	return nil
end
modManager.relativePathProblem = relativePathProblem

-- nil when `relative` (already a path inside the folder by relativePathProblem) names a regular
-- file with contents inside `folder`, else why it does not. Nothing below the folder may be a
-- symbolic link, so that a link cannot lead out of it; an empty file (as a named pipe or a device
-- reads) is no resource either.
local function fileInFolderProblem(folder, relative)
	local components = {}
	for component in relative:gmatch("[^/]+") do
		if component ~= "." then components[#components + 1] = component end
	end
	if #components == 0 then return "it names no file" end
	local path = folder
	for i, component in ipairs(components) do
		path = (path:sub(-1) == "/" and path or path .. "/") .. component
		if fileUtils.isSymLinkAtPath(path) then return "it goes through the symbolic link " .. path end
		if not fileUtils.fileExistsAtPath(path) then return "there is no file " .. path end
		if i < #components and not fileUtils.isDirectoryAtPath(path) then return "there is no file " .. path end
	end
	if fileUtils.isDirectoryAtPath(path) then return "it is a folder" end
	if fileUtils.fileSizeAtPath(path) <= 0 then return "it is empty or not a regular file" end
	return nil
end
modManager.fileInFolderProblem = fileInFolderProblem

local function trim(text)
	return (text:gsub("^%s+", ""):gsub("%s+$", ""))
end

local function joinPath(folder, component)
	if folder:sub(-1) == "/" or folder:sub(-1) == "\\" then return folder .. component end
	return folder .. "/" .. component
end

local function lastComponent(path)
	local stripped = path:gsub("[/\\]+$", "")
	return stripped:match("([^/\\]+)$") or stripped
end

local function readFile(path)
	local file = io.open(path, "rb")
	if not file then return nil end
	local contents = file:read("*a")
	file:close()
	return contents
end

-- The data file's fields: name, version, nativeLibrary and overrides (a list of {from, to}).
local function parseModInfo(text, infoPath)
	local info = { overrides = {} }
	local lineNumber = 0
	for line in (text .. "\n"):gmatch("([^\n]*)\n") do
		lineNumber = lineNumber + 1
		line = trim(line)
		if line ~= "" and line:sub(1, 1) ~= "#" then
			local key, value = line:match("^([%w_]+)%s*=%s*(.-)$")
			if not key then
				logLine(string.format("ERROR: %s:%d: expected \"key = value\"", infoPath, lineNumber))
			elseif key == "name" or key == "version" or key == "nativeLibrary" or key == "mainThreadScript" then
				info[key] = value
			elseif key == "override" then
				local from, to = value:match("^(.-)%s*%->%s*(.-)$")
				if not from or from == "" or to == "" then
					logLine(string.format("ERROR: %s:%d: expected \"override = <resource path> -> <file>\"",
						infoPath, lineNumber))
				else
					info.overrides[#info.overrides + 1] = { from = from, to = to }
				end
			else
				logLine(string.format("WARNING: %s:%d: unknown key %s ignored", infoPath, lineNumber, key))
			end
		end
	end
	return info
end

-- The mod folder's data, or nil when the folder holds no readable data file.
local function readMod(folder)
	local infoPath = joinPath(folder, modManager.modInfoFileName)
	local text = readFile(infoPath)
	if not text then return nil end
	return parseModInfo(text, infoPath)
end

-- The enabled names of a set table (name = true), sorted; names that cannot be folder names are
-- refused.
local function enabledNames(set)
	local names = {}
	if type(set) ~= "table" then return names end
	for name, enabled in pairs(set) do
		if enabled then
			if isOneComponent(name) then
				names[#names + 1] = name
			else
				logLine("ERROR: mod name refused (it must be one folder name): " .. tostring(name))
			end
		end
	end
	table.sort(names)
	return names
end

local function stringArray(value)
	local result = {}
	if type(value) ~= "table" then return result end
	for i = 1, #value do
		if type(value[i]) == "string" and value[i] ~= "" then result[#result + 1] = value[i] end
	end
	return result
end

-- The folder of the mod `name`: "<folder>/<name>" in the first search folder that has it, else
-- the workshop item folder named `name`.
local function findModFolder(name, searchFolders, workshopFolders)
	for _, folder in ipairs(searchFolders) do
		local candidate = joinPath(folder, name)
		local info = readMod(candidate)
		if info then return candidate, info end
	end
	for _, folder in ipairs(workshopFolders) do
		if lastComponent(folder) == name then
			local info = readMod(folder)
			if info then return folder, info end
		end
	end
	return nil
end
modManager.findModFolder = findModFolder
modManager.readModInfo = readMod

function modManager:addMod(dirName, folder, info, group)
	local version = info.version or ""
	local list = self.enabledModDirNamesAndVersionsByType[group]
	list[#list + 1] = { name = dirName, version = version }
	logLine(string.format("Enabled %s mod %s (%s %s) from %s", group, dirName, info.name or dirName,
		version, folder))

	if info.nativeLibrary and info.nativeLibrary ~= "" then
		local problem = relativePathProblem(info.nativeLibrary)
		if problem then
			logLine(string.format("ERROR: mod %s: native library %s refused: %s", dirName,
				info.nativeLibrary, problem))
		else
			self.orderedCmodLibraryPaths[#self.orderedCmodLibraryPaths + 1] =
				joinPath(folder, info.nativeLibrary)
		end
	end

	-- Only application mods, which the player installed, run scripts: a world's mods may come
	-- from a server.
	if group == "app" and info.mainThreadScript and info.mainThreadScript ~= "" then
		local problem = relativePathProblem(info.mainThreadScript)
		if problem then
			logLine(string.format("ERROR: mod %s: main-thread script %s refused: %s", dirName,
				info.mainThreadScript, problem))
		else
			self.mainThreadScripts[#self.mainThreadScripts + 1] =
				{ name = dirName, path = joinPath(folder, info.mainThreadScript), folder = folder }
		end
	end

	-- An override whose file is missing would leave the resource with nothing to load: it is
	-- refused here, and the resource stays what it was.
	for _, override in ipairs(info.overrides) do
		local problem = relativePathProblem(override.to) or fileInFolderProblem(folder, override.to)
		if problem then
			logLine(string.format("ERROR: mod %s: override of %s by %s refused: %s", dirName,
				override.from, override.to, problem))
		else
			self.resourceOverrides[override.from] = joinPath(folder, override.to)
		end
	end
end

-- enabledAppMods, worldMods: set tables (name = true) or nil; worldModsFolder: the world's "mods"
-- folder or nil; workshopFolders, extraFolders: arrays of folders or nil.
function modManager:init(enabledAppMods, worldMods, worldModsFolder, workshopFolders, extraFolders)
	self.orderedCmodLibraryPaths = {}
	self.resourceOverrides = {}
	self.enabledModDirNamesAndVersionsByType = { app = {}, world = {} }
	self.mainThreadScripts = {}

	local workshop = stringArray(workshopFolders)
	self.workshopFolders = workshop
	local appSearchFolders = {}
	if type(fileUtils) == "table" and type(fileUtils.getSavePath) == "function" then
		appSearchFolders[1] = fileUtils.getSavePath("mods")
	end
	for _, folder in ipairs(stringArray(extraFolders)) do
		appSearchFolders[#appSearchFolders + 1] = folder
	end
	-- Where this environment looks for mods by name (read by "common/modUtility").
	self.appSearchFolders = appSearchFolders

	local used = {}
	local function enable(names, searchFolders, workshopFolders, group)
		for _, name in ipairs(names) do
			local folder, info = findModFolder(name, searchFolders, workshopFolders)
			if not folder then
				logLine(string.format("WARNING: %s mod %s not found", group, name))
			elseif not used[folder] then
				used[folder] = true
				self:addMod(name, folder, info, group)
			end
		end
	end

	enable(enabledNames(enabledAppMods), appSearchFolders, workshop, "app")

	-- World mods are looked for in the world's own "mods" folder first (without one, as in a globe
	-- preview, only where application mods are), then where application mods are: the server
	-- copies only workshop items into the world, and finds the others in those folders.
	local worldSearchFolders = {}
	if type(worldModsFolder) == "string" and worldModsFolder ~= "" then
		worldSearchFolders[1] = worldModsFolder
	end
	for _, folder in ipairs(appSearchFolders) do
		worldSearchFolders[#worldSearchFolders + 1] = folder
	end
	enable(enabledNames(worldMods), worldSearchFolders, workshop, "world")
end

return modManager
