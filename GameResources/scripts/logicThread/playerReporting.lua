-- logicThread/playerReporting: tells the server, every logic frame, where this client's player
-- stands and looks, through the server's "updateClientPose" (server/gameplay), and tells the
-- client terrain where the player is (its finest levels and its origin follow the player; the
-- height above the sea decides how far the map view's detail reaches).
--
-- The server streams terrain and objects around the position it last heard of, and it runs its
-- world once after each burst of what its clients send: this steady report is what keeps a world
-- going while the player stands still.

local vxm = vxrequire("common/vxm")
local logic = vxrequire("logicThread/logic")
local clientTerrain = vxrequire("logicThread/clientTerrain")

local playerReporting = {}

-- 0: the finest terrain around the player.
local kDetailMode = 0

function playerReporting.report()
	local position = logic.playerPosition
	local direction = logic.viewDirection
	-- Before the world has a player its position is the planet's centre: nothing to report.
	if not logic.bridge or not vxm.isVec3(position) or not vxm.isVec3(direction) then return end
	if position:length() <= 0 then return end
	if clientTerrain.bridge then clientTerrain.bridge:setPlayerInfo(position, math.max(0, position:length() - 1)) end
	logic.bridge:callServerFunction("updateClientPose", { pos = position, dir = direction, detailMode = kDetailMode })
end

logic:addUpdateListener(function(dt)
	playerReporting.report()
end)

return playerReporting
