-- logicThread/clientGOM: the logic thread's scripts meet the engine's client object manager (the
-- class "ClientGOM", which has every function of "GameObjectManager" too).
--
-- The engine calls, with this module as the first argument:
--   setBridge(manager)                 once, when the manager is initialised
--   update(dt, worldTime, speedMultiplier)
--                                      every logic frame
--   gameObjectWasLoaded(object, level, tags[, sharedState, pos, rotation, scale])
--                                      an object was loaded: spawned by its face (three arguments)
--                                      or sent by the server (seven)
--   gameObjectWillBeUnloaded(objectID) before an object goes
--   unloadedObjectUpdate(objectID, delta, notifications, pos, rotation, scale)
--                                      the server changed an object this client has not loaded
--   getCompositeModelInfo(objectID)    what the renderer needs to build a composite model, or nil
--   initialMorphTargetWeightsForObject(objectID, morphTargetCount)
--                                      the morph-target weights a dynamic object starts with, or nil
--
-- Ids are lower-case hexadecimal text. Objects get the model of their type (common/gameObject);
-- the server's shared states are kept per object (an update's delta is the whole state unless a
-- game module changes that), and objects move to the server's transform when it asks for a snap.
-- Animated creatures get their animations from "logicThread/creatureAnimations".
-- Other logic-thread modules reach the manager as clientGOM.bridge and may listen:
--
--   local clientGOM = vxrequire("logicThread/clientGOM")
--   clientGOM:addNotificationListener(function(objectID, notifications, removed) ... end)

local gameObject = vxrequire("common/gameObject")
local model = vxrequire("common/model")
local creatureAnimations = vxrequire("logicThread/creatureAnimations")

local clientGOM = {
	bridge = nil,
	-- Loaded objects by id: { objectTypeIndex = n, modelIndex = n or nil, sharedState = value }.
	loadedObjects = {},
	loadedCount = 0,
}

local notificationListeners = {}

local function notify(objectID, notifications, removed)
	if not notifications then
		return
	end
	for _, listener in ipairs(notificationListeners) do
		listener(objectID, notifications, removed)
	end
end

-- Gives the object the model of its type (nothing for a type without one).
local function assignModel(objectID, objectTypeIndex, level)
	local object = clientGOM.loadedObjects[objectID]
	local modelIndex = gameObject:modelIndexForGameObjectAndLevel(
		{ uniqueID = objectID, objectTypeIndex = objectTypeIndex }, level, 0)
	if modelIndex and object and object.modelIndex ~= modelIndex then
		object.modelIndex = modelIndex
		clientGOM.bridge:setModelIndex(objectID, modelIndex)
	end
end

function clientGOM:addNotificationListener(func)
	notificationListeners[#notificationListeners + 1] = func
end

function clientGOM:setBridge(bridge)
	self.bridge = bridge
	self.loadedObjects = {}
	self.loadedCount = 0
	bridge.serverUpdateFunction = function(objectID, delta, notifications, pos, rotation, scale)
		local object = self.loadedObjects[objectID]
		if object and delta ~= nil then
			object.sharedState = delta
		end
		notify(objectID, notifications, false)
	end
	bridge.fullGameObjectStateReceivedFunction = function(objectID, sharedState, pos, rotation, scale)
		local object = self.loadedObjects[objectID]
		if object then
			object.sharedState = sharedState
		end
	end
	bridge.notificationsForRemovalFunction = function(objectID, notifications)
		notify(objectID, notifications, true)
	end
	bridge.snapObjectFunction = function(objectID, pos, rotation, velocity)
		bridge:updateMatrix(objectID, pos, rotation)
		creatureAnimations:objectMoved(objectID)
	end
	bridge.objectTypeChangedFunction = function(objectID, objectTypeIndex, delta, sharedState, pos,
			rotation, scale, level, variations)
		local object = self.loadedObjects[objectID]
		if not object then
			return
		end
		object.objectTypeIndex = objectTypeIndex
		if sharedState ~= nil then
			object.sharedState = sharedState
		elseif delta ~= nil then
			object.sharedState = delta
		end
		assignModel(objectID, objectTypeIndex, level)
	end
end

function clientGOM:update(dt, worldTime, speedMultiplier)
	creatureAnimations:update(dt)
end

function clientGOM:gameObjectWasLoaded(object, level, tags, sharedState, pos, rotation, scale)
	if not self.loadedObjects[object.uniqueID] then
		self.loadedCount = self.loadedCount + 1
	end
	self.loadedObjects[object.uniqueID] = {
		objectTypeIndex = object.objectTypeIndex,
		sharedState = sharedState,
	}
	assignModel(object.uniqueID, object.objectTypeIndex, level)
	creatureAnimations:objectLoaded(object.uniqueID, object.objectTypeIndex)
end

function clientGOM:gameObjectWillBeUnloaded(objectID)
	creatureAnimations:objectUnloaded(objectID)
	if self.loadedObjects[objectID] then
		self.loadedObjects[objectID] = nil
		self.loadedCount = self.loadedCount - 1
	end
end

function clientGOM:unloadedObjectUpdate(objectID, delta, notifications, pos, rotation, scale)
	notify(objectID, notifications, false)
end

function clientGOM:getCompositeModelInfo(objectID)
	local object = self.loadedObjects[objectID]
	local info = object and object.modelIndex and model:modelInfoForModelIndex(object.modelIndex)
	return info and info.compositeInfo or nil
end

function clientGOM:initialMorphTargetWeightsForObject(objectID, morphTargetCount)
	return nil
end

return clientGOM
