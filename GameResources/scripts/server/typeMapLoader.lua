-- server/typeMapLoader: the world's map from object type names to the numbers that objects carry
-- in the world database and in messages to clients.
--
-- The map lives in the world folder's "typeMap" file, so that a type keeps its number for the
-- life of the world whatever mods come and go. The engine calls init with the file's path while
-- the world starts, the server modules ask for numbers with indexForTypeName, and the engine calls
-- saveForLoadComplete once everything is loaded. The file's number (its "index") grows each time
-- the map gains a type; the engine publishes the map as "typeMap_<index>", and a client fetches
-- that file when it lacks it, so clients never use an older map by mistake.
--
-- File contents (one serialised value): { index = <number>, types = { [name] = <number>, ... } }

local typeMapLoader = {
	path = nil,
	index = 0,
	types = {},
	nextTypeIndex = 1,
	changed = false,
}

local function readMap(path)
	if type(fileUtils) ~= "table" or type(fileUtils.unserializeFromFile) ~= "function" then return nil end
	local stored = fileUtils.unserializeFromFile(path)
	if type(stored) ~= "table" or type(stored.index) ~= "number" or type(stored.types) ~= "table" then
		return nil
	end
	return stored
end

function typeMapLoader:init(path)
	self.path = path
	self.index = 0
	self.types = {}
	self.nextTypeIndex = 1
	self.changed = true

	local stored = readMap(path)
	if stored then
		self.index = stored.index
		self.changed = false
		for name, typeIndex in pairs(stored.types) do
			if type(name) == "string" and type(typeIndex) == "number" then
				self.types[name] = typeIndex
				if typeIndex >= self.nextTypeIndex then self.nextTypeIndex = typeIndex + 1 end
			end
		end
	elseif fileUtils.fileExistsAtPath(path) then
		log("ERROR: the type map at " .. path .. " could not be read; a new one is started")
	end
end

-- The number of the type, given one now when it has none.
function typeMapLoader:indexForTypeName(name)
	local typeIndex = self.types[name]
	if typeIndex == nil then
		typeIndex = self.nextTypeIndex
		self.nextTypeIndex = typeIndex + 1
		self.types[name] = typeIndex
		self.changed = true
	end
	return typeIndex
end

-- Writes the map when it changed and returns its index.
function typeMapLoader:saveForLoadComplete()
	if self.changed then
		self.index = self.index + 1
		if not fileUtils.serializeToFile({ index = self.index, types = self.types }, self.path) then
			log("ERROR: the type map could not be written to " .. tostring(self.path))
		end
		self.changed = false
	end
	return self.index
end

return typeMapLoader
