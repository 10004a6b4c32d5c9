-- logicThread/clientTerrain: the logic thread's scripts meet the engine's client terrain (the class
-- "ClientTerrain", which has every function of "Terrain" too).
--
-- The engine calls setBridge(terrain) once, when the terrain is initialised. From then on the
-- server's per-face and per-vertex script states reach the listeners of this module:
--
--   local clientTerrain = vxrequire("logicThread/clientTerrain")
--   clientTerrain:addFaceListener(function(face, sharedState) ... end)
--   clientTerrain:addVertListener(function(vert) ... end)   -- vert.sharedLuaState etc.
--
-- and other modules reach the terrain as clientTerrain.bridge (hiding decals around a vertex, the
-- decal quantity, the camera's floor above objects).

local clientTerrain = {
	bridge = nil,
	faceListeners = {},
	vertListeners = {},
}

function clientTerrain:setBridge(terrain)
	self.bridge = terrain
	terrain.modifiedFaceRecievedFromServerFunction = function(face, sharedState)
		for _, listener in ipairs(self.faceListeners) do
			listener(face, sharedState)
		end
	end
	terrain.modifiedVertRecievedFromServerFunction = function(vert)
		for _, listener in ipairs(self.vertListeners) do
			listener(vert)
		end
	end
end

function clientTerrain:addFaceListener(listener)
	self.faceListeners[#self.faceListeners + 1] = listener
end

function clientTerrain:addVertListener(listener)
	self.vertListeners[#self.vertListeners + 1] = listener
end

return clientTerrain
