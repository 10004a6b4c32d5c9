-- mainThread/creatureAnimations: the animation groups of the game's creatures ("common/animations"),
-- added to a world's animation manager when the world loads, and the creatures' footfalls.
--
-- A walking creature's foot comes down at some key frames of its walk; the engine calls the key
-- frame's trigger with the creature's position and rotation, and listeners hear of it there (the
-- place for a footstep's sound or a puff of dust):
--
--   vxrequire("mainThread/creatureAnimations"):addFootfallListener(function(pos, rotation) ... end)
--
-- Listeners belong to the main thread's scripts of one world: they go when the scripts start again.

local animations = vxrequire("common/animations")
local model = vxrequire("common/model")

local creatureAnimations = {}

local footfallListeners = {}

function creatureAnimations:addFootfallListener(func)
	footfallListeners[#footfallListeners + 1] = func
end

local function footfall(pos, rotation)
	for _, listener in ipairs(footfallListeners) do
		listener(pos, rotation)
	end
end

-- The group table and type table of the animation manager's "addAnimationGroup" for one entry of
-- common/animations.
function creatureAnimations.groupTables(group)
	local groupTable = { modelTypeIndex = model:modelIndexForName(group.modelName), default = 1, animations = {} }
	local typeTable = { animations = {} }
	for animationIndex, keyframes in ipairs(group.keyframes) do
		local list = {}
		for _, keyframe in ipairs(keyframes) do
			local frame, duration = keyframe[1], keyframe[2]
			local options = group.footfallFrames and group.footfallFrames[frame] and { trigger = footfall } or nil
			list[#list + 1] = { frame, duration, options }
		end
		groupTable.animations[animationIndex] = { keyframes = list }
		typeTable.animations[animationIndex] = true
	end
	return groupTable, typeTable
end

-- Adds every group, in the order of common/animations, so that its index is the one the logic
-- thread asks for.
function creatureAnimations:addGroups(manager)
	for _, group in ipairs(animations.groups) do
		manager:addAnimationGroup(creatureAnimations.groupTables(group))
	end
end

return creatureAnimations
