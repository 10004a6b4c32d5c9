-- logicThread/typeMapLoader: the world's map from object type names to the numbers that objects
-- carry in messages from the server, as the client reads it.
--
-- The server keeps the map and publishes it as "typeMap_<index>" in the world folder (a remote
-- world's client downloads that file). The engine calls init with the path of that file while the
-- logic thread sets up its Lua state; the client's modules ask for numbers with indexForTypeName and
-- for names with typeNameForIndex. The client never changes the map: a name the map lacks has no
-- number here.
--
-- File contents (one serialised value): { index = <number>, types = { [name] = <number>, ... } }

local typeMapLoader = {
	path = nil,
	index = 0,
	types = {},
	namesByIndex = {},
}

function typeMapLoader:init(path)
	self.path = path
	self.index = 0
	self.types = {}
	self.namesByIndex = {}

	local stored = nil
	if type(fileUtils) == "table" and type(fileUtils.unserializeFromFile) == "function" then
		stored = fileUtils.unserializeFromFile(path)
	end
	if type(stored) ~= "table" or type(stored.index) ~= "number" or type(stored.types) ~= "table" then
		log("ERROR: the type map at " .. tostring(path) .. " could not be read")
		return false
	end
	self.index = stored.index
	for name, typeIndex in pairs(stored.types) do
		if type(name) == "string" and type(typeIndex) == "number" then
			self.types[name] = typeIndex
			self.namesByIndex[typeIndex] = name
		end
	end
	return true
end

-- The number of the type, or nil when the map has none for it.
function typeMapLoader:indexForTypeName(name)
	return self.types[name]
end

-- The name of a number, or nil.
function typeMapLoader:typeNameForIndex(typeIndex)
	return self.namesByIndex[typeIndex]
end

return typeMapLoader
