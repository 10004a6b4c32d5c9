-- server/gameplay: what players may ask of the server, and where they come back.
--
-- Net functions (the clients call them through callServerFunction):
--   "digVertex"(vertID)          removes the top of the terrain at that vertex
--   "fillVertex"(vertID)         adds a layer of dirt there
--   "updateClientPose"({pos, dir, detailMode})
--                                where the player stands and looks (vec3s) and the terrain detail
--                                wanted around it (0: the finest); sent by every logic frame
--                                (logicThread/playerReporting)
--   "savePlayerPose"({pos, rotationMatrix})
--                                remembers where the player's eyes are; a player who joins again
--                                starts there (getInitialWorldDataForClientConnection)
-- Vertex ids are lower-case hexadecimal text of at most 16 digits; anything else is refused with
-- an "ERROR:" log line and changes nothing.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local serverTerrain = vxrequire("server/serverTerrain")
local serverWorld = vxrequire("server/serverWorld")
local terrainTypes = vxrequire("common/terrainTypes")

local gameplay = {}

local kUnit = 1 / 8388608 -- world units per metre
-- How far above the ground a player's eyes are.
gameplay.eyeHeightMeters = 1.7

local function isVertID(value)
	return type(value) == "string" and #value >= 1 and #value <= 16 and value:match("^[0-9a-f]+$") ~= nil
end

local function playerDatabase()
	return serverWorld.bridge and serverWorld.bridge:getDatabase("players") or nil
end

function gameplay.digVertex(clientID, vertID)
	if not isVertID(vertID) or not serverTerrain.bridge then
		log("ERROR:digVertex from " .. tostring(clientID) .. " refused the vertex " .. tostring(vertID))
		return false
	end
	serverTerrain.bridge:digVertex(vertID)
	return true
end

function gameplay.fillVertex(clientID, vertID)
	if not isVertID(vertID) or not serverTerrain.bridge then
		log("ERROR:fillVertex from " .. tostring(clientID) .. " refused the vertex " .. tostring(vertID))
		return false
	end
	serverTerrain.bridge:fillVertex(vertID, terrainTypes.fillTypes.dirt)
	return true
end

function gameplay.updateClientPose(clientID, pose)
	local server = vxrequire("server/server")
	-- A call that overtakes the join, or one without a usable pose, changes nothing.
	if server.clients[clientID] == nil or type(pose) ~= "table" or not vxm.isVec3(pose.pos)
		or not vxm.isVec3(pose.dir) then
		return false
	end
	local detailMode = tonumber(pose.detailMode) or 0
	server:updateClientData(clientID, pose.pos, pose.dir, detailMode)
	return true
end

function gameplay.savePlayerPose(clientID, pose)
	local database = playerDatabase()
	if not database or type(pose) ~= "table" or not vxm.isVec3(pose.pos) then return false end
	database:setDataForKey({ pos = pose.pos, rotationMatrix = vxm.isMat3(pose.rotationMatrix) and pose.rotationMatrix or nil }, clientID)
	return true
end

-- What the client's "mainThread/localPlayer" receives: where this player's eyes were when it last
-- stood here, or, for a player new to this world, eye height above the ground at the world's
-- spawn point (above the sea's surface where the spawn point lies at sea); and the eye height.
function gameplay.initialDataForClient(clientID)
	local database = playerDatabase()
	local pose = database and database:dataForKey(clientID)
	if type(pose) == "table" and vxm.isVec3(pose.pos) then
		pose.playerHeightMeters = gameplay.eyeHeightMeters
		return pose
	end
	local spawn = vxrequire("server/server"):getSpawnPos()
	if vxm.isVec3(spawn) and spawn:length() > 0 then
		local ground = serverTerrain:standingPoint(spawn)
		return {
			pos = ground + ground:normalize() * (gameplay.eyeHeightMeters * kUnit),
			playerHeightMeters = gameplay.eyeHeightMeters,
		}
	end
	return nil
end

function gameplay.start(server)
	server:registerNetFunction("digVertex", gameplay.digVertex)
	server:registerNetFunction("fillVertex", gameplay.fillVertex)
	server:registerNetFunction("updateClientPose", gameplay.updateClientPose)
	server:registerNetFunction("savePlayerPose", gameplay.savePlayerPose)
end

return gameplay
