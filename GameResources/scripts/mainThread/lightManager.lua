-- mainThread/lightManager: the scripts' side of the world's point lights.
--
-- When a world has made its lighting manager the engine calls setBridge with it. Game objects
-- that glow call lightManager:addLight(objectID, position, colour) (the object's identifier text,
-- a vec3 world position and a vec3 colour) and lightManager:removeLight(objectID) when they stop;
-- an object has at most one light, and only the 64 lights nearest the camera are drawn.
-- bridge.ssaoRenderTarget is the ambient-occlusion image, for views that show it.

local lightManager = {}

lightManager.bridge = nil

function lightManager:setBridge(bridge)
	self.bridge = bridge
end

function lightManager:addLight(objectID, position, colour)
	if self.bridge then self.bridge:addLightForObject(objectID, position, colour) end
end

function lightManager:removeLight(objectID)
	if self.bridge then self.bridge:removeLightForObject(objectID) end
end

return lightManager
