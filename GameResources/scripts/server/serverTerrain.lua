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

local vxm = vxrequire("common/vxm")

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

-- The terrain's finest face level: the level where characters walk and paths are found. A face
-- id keeps its level in bits 5 to 9, and the terrain names the finest face under a point for any
-- deeper level asked of it.
function serverTerrain:finestLevel()
	local faceID = self.bridge:getFaceIDForNormalizedPointAtLevel(vxm.vec3(0, 0, 1), 99)
	return math.floor(tonumber(faceID:sub(-3), 16) / 32) % 32
end

-- Whether the ground under `point` is loaded at the finest level (a path can start or end there).
function serverTerrain:finestGroundLoaded(point)
	local face = self.bridge and self.bridge:getFaceForPoint(point)
	return face ~= nil and face.level >= self:finestLevel()
end

-- Loads the finest ground around `point` for about a minute (a temporary anchor of the face
-- `levelsAbove` levels above the finest one under it, with its neighbours). The ground is there
-- when this returns.
function serverTerrain:loadFinestGroundAround(point, levelsAbove)
	local finest = self:finestLevel()
	local faceID = self.bridge:getFaceIDForNormalizedPointAtLevel(point:normalize(), math.max(finest - levelsAbove, 0))
	self.bridge:addTemporaryAnchorForFaceID(faceID, finest)
end

return serverTerrain
