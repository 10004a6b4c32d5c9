-- logicThread/creatureAnimations: what the game's animated creatures play. A creature walks while
-- the server moves it (each of its steps reaches this client as a snap) and stands in its rest
-- pose once its steps have stopped for a moment. "logicThread/clientGOM" tells it of the objects
-- loaded, moved and unloaded, and runs it every logic frame; the choices go to the main thread's
-- animation manager through the logic object.

local animations = vxrequire("common/animations")
local gameObject = vxrequire("common/gameObject")
local logic = vxrequire("logicThread/logic")

local creatureAnimations = {
	-- Animated objects by id: { group = group index, still = seconds of frames without a step,
	-- stepped = a step arrived since the last update, walking = bool }.
	objects = {},
}

-- Seconds without a step. Counted from the frames that brought no step: a frame's time step may
-- itself be longer than this (a slow machine), and the frame whose snaps moved the object must
-- not count as standing still.
local kStopAfter = 0.3

-- The animation group of each animated object type.
local groupIndexByType = {
	[gameObject.types.walker.index] = animations.groupIndexByName.walker,
}

local function play(objectID, groupIndex, name)
	if not logic.bridge then return end
	logic.bridge:setAnimationIndexForObject(objectID, groupIndex, animations.groups[groupIndex].animations[name], 1.0)
end

function creatureAnimations:objectLoaded(objectID, objectTypeIndex)
	local groupIndex = groupIndexByType[objectTypeIndex]
	if not groupIndex then return end
	self.objects[objectID] = { group = groupIndex, still = 0, stepped = false, walking = false }
	play(objectID, groupIndex, "idle")
end

function creatureAnimations:objectUnloaded(objectID)
	self.objects[objectID] = nil
end

function creatureAnimations:objectMoved(objectID)
	local object = self.objects[objectID]
	if not object then return end
	object.still = 0
	object.stepped = true
	if not object.walking then
		object.walking = true
		play(objectID, object.group, "walk")
	end
end

function creatureAnimations:update(dt)
	for objectID, object in pairs(self.objects) do
		if object.stepped then
			object.stepped = false
		else
			object.still = object.still + dt
		end
		if object.walking and object.still > kStopAfter then
			object.walking = false
			play(objectID, object.group, "idle")
		end
	end
end

return creatureAnimations
