-- mainThread/localPlayer: the scripts' side of the camera's owner.
--
-- When a world starts loading the engine makes its "LocalPlayer" and calls setBridge with it and
-- the value the server scripts made for this client (nil when none). The player moves only when
-- the scripts say so: set localPlayer.bridge.update to a function(dt) that writes "pos" and
-- "rotationMatrix"; the engine calls it once per fixed step of 1/60 s. After a jump call
-- bridge:snapPos() so that the camera does not slide to the new place.
--
-- A "pos" (vec3) or "rotationMatrix" (mat3) found in the initial data places the player at once;
-- with a position and no rotation the player looks north, level with the horizon.
-- preUBOUpdate is called every frame before the uniform buffers are filled; modules that move
-- things with the camera may set localPlayer.preUBOUpdateListener to a function().

local localPlayer = {}

localPlayer.bridge = nil
localPlayer.initialData = nil
localPlayer.preUBOUpdateListener = nil

function localPlayer:setBridge(bridge, initialData)
	self.bridge = bridge
	self.initialData = initialData
	if type(initialData) == "table" then
		if initialData.pos then bridge.pos = initialData.pos end
		if initialData.rotationMatrix then
			bridge.rotationMatrix = initialData.rotationMatrix
		elseif initialData.pos then
			-- A player new to the world looks north, level with the horizon.
			local vxm = vxrequire("common/vxm")
			local up = initialData.pos:normalize()
			local north = vxm.vec3(0, 1, 0) - up * up.y
			if north:length() < 1e-9 then north = vxm.vec3(1, 0, 0) - up * up.x end
			bridge.rotationMatrix = vxrequire("mainThread/playerControls").rotationFor(up, north:normalize(), 0)
		end
		if type(initialData.playerHeightMeters) == "number" then
			bridge.playerHeightMeters = initialData.playerHeightMeters
		end
	end
end

function localPlayer:preUBOUpdate()
	if self.preUBOUpdateListener then self.preUBOUpdateListener() end
end

return localPlayer
