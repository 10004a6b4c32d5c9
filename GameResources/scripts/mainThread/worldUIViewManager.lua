-- mainThread/worldUIViewManager: trees of views placed in the world.
--
-- The engine hands its "WorldUIViewManager" to setBridge in the world's second loading stage.
-- Through worldUIViewManager.bridge:
--   local worldView = bridge:addView(pos, group, options)   -- options may be nil
--   worldView.view is the root "View": build the tree below it with the view classes' new.
--   bridge:updateView(worldView.uniqueID, pos, baseRotation, offsets, attachObjectID, boneName,
--                     constantRotationMatrix)
--   bridge:removeView(worldView.uniqueID)  -- the handle must not be used afterwards
--   bridge:setHidden(bool), bridge:setGroupHidden(group, bool),
--   bridge:addDistanceCallback(uniqueID, distance, function(isCloser) ... end)
-- Options: renderWhenCenterBehindCamera, renderXRay, constantRotationMatrix, attachObjectUniqueID,
-- attachBoneName, minDistance, maxDistance, offsets, startScalingDistance, baseRotation.
-- The event manager's module routes pointer and key input through mouseDown, mouseUp, keyChanged
-- and updatePointerRay.

local worldUIViewManager = {}

worldUIViewManager.bridge = nil

function worldUIViewManager:setBridge(bridge)
	self.bridge = bridge
end

function worldUIViewManager:mouseDown(position, buttonIndex)
	return self.bridge ~= nil and self.bridge:mouseDown(position, buttonIndex)
end

function worldUIViewManager:mouseUp(position, buttonIndex)
	if self.bridge then self.bridge:mouseUp(position, buttonIndex) end
end

function worldUIViewManager:keyChanged(isDown, code, modifiers, isRepeat)
	return self.bridge ~= nil and self.bridge:keyChanged(isDown, code, modifiers, isRepeat)
end

function worldUIViewManager:updatePointerRay()
	return self.bridge ~= nil and self.bridge:updatePointerRay()
end

return worldUIViewManager
