-- mainThread/mainthreadTypeMapLoader: the main thread's read-only copy of the world's map from
-- object type names to the numbers objects carry (written by the server's "server/typeMapLoader").
--
-- The engine calls init with the path of the world's "typeMap_<index>" file each time it builds
-- the main-thread environment for a world, and with no argument for the menu (an empty map).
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
	if path == nil then return end

	local stored = fileUtils.unserializeFromFile(path)
	if type(stored) ~= "table" or type(stored.index) ~= "number" or type(stored.types) ~= "table" then
		log("ERROR: the type map at " .. tostring(path) .. " could not be read")
		return
	end
	self.index = stored.index
	for name, typeIndex in pairs(stored.types) do
		if type(name) == "string" and type(typeIndex) == "number" then
			self.types[name] = typeIndex
			self.namesByIndex[typeIndex] = name
		end
	end
end

-- The number of a type name, or nil when the world has no such type.
function typeMapLoader:indexForTypeName(name)
	return self.types[name]
end

-- The name of a type number, or nil.
function typeMapLoader:typeNameForIndex(typeIndex)
	return self.namesByIndex[typeIndex]
end

return typeMapLoader
