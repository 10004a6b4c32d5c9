-- mainThread/animationManager: the scripts' side of skeletal animation.
--
-- When a world loads, the engine makes its animation manager and calls setBridge with its
-- "AnimationManager" object. Main-thread modules reach it through animationManager.bridge:
--
--   local animationManager = vxrequire("mainThread/animationManager")
--   animationManager.bridge:addAnimationGroup(groupTable, typeTable)
--   animationManager.bridge:setAnimationIndexForObject(objectID, groupIndex, animationIndex, 1.0)
--   animationManager.bridge:setBoneRotation(objectID, "head", rotation, true, 2.0)
--   animationManager.bridge:removeBoneRotation(objectID, "head")
--   animationManager.bridge:removeAnimationObject(objectID)
--
-- Group and animation indices are 1-based; object IDs are hexadecimal text. The bridge belongs to
-- the loaded world: it is nil before the first world loads and replaced when the next one loads.

local animationManager = {}

animationManager.bridge = nil

function animationManager:setBridge(bridge)
	self.bridge = bridge
end

return animationManager
