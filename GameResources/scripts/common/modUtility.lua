-- common/modUtility: helpers for choosing mods.
--
-- The engine calls getEnabledValidWorldModsForWorldCreation when the scripts ask for a new world
-- with a list of mods ("newWorld"), and takes the strings at 1, 2, 3 ... of the result as the new
-- world's mods.

local modUtility = {}

local modManager = vxrequire("common/modManager")

-- The names a mods argument enables: an array of names ({"a", "b"}) or a set ({a = true}).
local function requestedNames(mods)
	local names = {}
	local seen = {}
	local function add(name)
		if type(name) == "string" and not seen[name] then
			seen[name] = true
			names[#names + 1] = name
		end
	end
	for i = 1, #mods do
		add(mods[i])
	end
	for key, value in pairs(mods) do
		if type(key) == "string" and value then add(key) end
	end
	table.sort(names)
	return names
end

-- The requested mods that a new world can use, sorted by name: each must be one folder name and
-- be found, with its data file, where this environment looks for mods or among the installed
-- workshop items. The others are logged and left out.
--   mods: an array of names or a set table; workshopFolders: an array of folders, or nil
function modUtility:getEnabledValidWorldModsForWorldCreation(mods, workshopFolders)
	local result = {}
	if type(mods) ~= "table" then return result end
	local workshop = {}
	if type(workshopFolders) == "table" then
		for i = 1, #workshopFolders do
			if type(workshopFolders[i]) == "string" then workshop[#workshop + 1] = workshopFolders[i] end
		end
	end
	for _, name in ipairs(requestedNames(mods)) do
		if not modManager.isOneComponent(name) then
			log("ERROR: mod name refused (it must be one folder name): " .. name)
		elseif not modManager.findModFolder(name, modManager.appSearchFolders, workshop) then
			log("WARNING: mod " .. name .. " not found; the new world is made without it")
		else
			result[#result + 1] = name
		end
	end
	return result
end

-- The mods installed in a world's mods folder, sorted by folder name: an array of
-- {name = folder name, info = the data of its "modInfo.txt"}; "info" is nil when the folder holds
-- no readable data file. Folders whose names cannot be mod names are left out.
function modUtility:getModInfos(modsFolder)
	local result = {}
	if type(modsFolder) ~= "string" or not fileUtils.isDirectoryAtPath(modsFolder) then return result end
	local names = fileUtils.getDirectoryContents(modsFolder)
	table.sort(names)
	for _, name in ipairs(names) do
		local folder = modsFolder .. "/" .. name
		if modManager.isOneComponent(name) and fileUtils.isDirectoryAtPath(folder) then
			result[#result + 1] = { name = name, info = modManager.readModInfo(folder) }
		end
	end
	return result
end

return modUtility
