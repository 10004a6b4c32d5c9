-- server/serverGOM: the server scripts' side of the engine's object manager (the class
-- "ServerGOM", which has every function of "GameObjectManager" too).
--
-- The engine hands this module the object manager through setBridge while the world starts, and
-- tells it of every object that is loaded (created by a script, loaded with its face, or spawned
-- as a transient object of a face) and of every object that is unloaded or removed. Other server
-- modules reach the manager through the module:
--
--   local serverGOM = vxrequire("server/serverGOM")
--   local id = serverGOM.bridge:createGameObject({
--     objectTypeIndex = types.crate.index, addLevel = 20, pos = position, renderType = 1,
--     hasPhysics = true, sharedState = { owner = clientID } })
--   serverGOM:setSharedState(id, { owner = clientID, open = true })
--   serverGOM.bridge:saveObject(id)            -- stored now, sent to near clients next tick
--   serverGOM.bridge:removeGameObject(id)
--
-- Ids are lower-case hexadecimal text. Updates carry a delta of the shared state that
-- deltaCompressSharedStateFunction makes; this module sends the whole shared state (as loaded,
-- or as last set through serverGOM:setSharedState) until a game module sets a function of its
-- own.

local serverGOM = {
	bridge = nil,
	-- Loaded objects by id: { objectTypeIndex = n, stored = bool }.
	loadedObjects = {},
	loadedCount = 0,
}

-- The delta of an update: the object's whole shared state (nil when it has none).
local function wholeSharedState(objectID)
	local object = serverGOM.loadedObjects[objectID]
	return object and object.sharedState or nil
end

function serverGOM:setBridge(gomBridge)
	self.bridge = gomBridge
	gomBridge.deltaCompressSharedStateFunction = wholeSharedState
end

function serverGOM:update(dt, worldTime, speedMultiplier)
	vxrequire("server/creature"):update(dt * (speedMultiplier or 1))
end

-- Sets the object's shared state (the engine keeps a reference to the table, not a copy) and
-- remembers it for the deltas.
function serverGOM:setSharedState(objectID, state)
	self.bridge:setSharedState(objectID, state)
	local object = self.loadedObjects[objectID]
	if object then
		object.sharedState = state
	end
end

function serverGOM:gameObjectWasLoaded(object, level, tags)
	if not self.loadedObjects[object.uniqueID] then
		self.loadedCount = self.loadedCount + 1
	end
	self.loadedObjects[object.uniqueID] = {
		objectTypeIndex = object.objectTypeIndex,
		stored = object.stored,
		sharedState = object.sharedState,
		pos = object.pos,
		rotation = object.rotation,
	}
end

function serverGOM:gameObjectWillBeUnloaded(objectID)
	if self.loadedObjects[objectID] then
		self.loadedObjects[objectID] = nil
		self.loadedCount = self.loadedCount - 1
	end
end

return serverGOM
