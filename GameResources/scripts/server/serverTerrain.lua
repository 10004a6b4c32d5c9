-- server/serverTerrain: the server scripts' side of the engine's server terrain.
--
-- The engine hands this module the world's terrain (the class "ServerTerrain", which has every
-- function of "Terrain" too) through setBridge while the world starts. Other server modules
-- reach it through the module:
--
--   local serverTerrain = vxrequire("server/serverTerrain")
--   serverTerrain.bridge:digVertex(vertID)
--   serverTerrain.bridge:fillVertex(vertID, fillType)
--   serverTerrain.bridge:saveSharedLuaStateForFace(face, { planted = true })
--   serverTerrain.bridge:addTemporaryAnchorForFaceID(faceID, level)
--
-- Vertex and face ids are lower-case hexadecimal text; shared values reach the clients, private
-- ones stay on the server.

local serverTerrain = {
	bridge = nil,
}

function serverTerrain:setBridge(terrainBridge)
	self.bridge = terrainBridge
end

-- Where something set down at `point` stands: the terrain's surface at the finest level under it,
-- or the sea's surface (the unit sphere) where the ground lies below the sea. Before the terrain
-- exists, the sea's surface.
function serverTerrain:standingPoint(point)
	local up = point:normalize()
	local ground = self.bridge and self.bridge:getHighestDetailTerrainPointAtPoint(up)
	return up * math.max(ground and ground:length() or 0, 1)
end

return serverTerrain
