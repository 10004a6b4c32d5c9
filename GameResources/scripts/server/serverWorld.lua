-- server/serverWorld: the server scripts' side of the engine's world (the class "ServerWorld").
--
-- The engine hands this module the running world through setBridge while the world starts, calls
-- update once per tick while the world is not paused, and asks findSpawnPosition once, when a new
-- world is created. Other server modules reach the world through the module:
--
--   local serverWorld = vxrequire("server/serverWorld")
--   local timerID = serverWorld.bridge:addCallbackTimerForWorldTime(serverWorld.bridge.worldTime + 60, fn)
--   local dayFraction = serverWorld.bridge:getTimeOfDayFraction(position)
--   local settings = serverWorld.bridge:getDatabase("settings")

local serverWorld = {
	bridge = nil,
	-- What the last tick reported.
	worldTime = 0,
	speedMultiplier = 1,
}

function serverWorld:setBridge(worldBridge)
	self.bridge = worldBridge
	self.worldTime = worldBridge.worldTime
	self.speedMultiplier = worldBridge.speedMultiplier
end

function serverWorld:update(dt, worldTime, speedMultiplier)
	self.worldTime = worldTime
	self.speedMultiplier = speedMultiplier
end

-- Where new players start: the point the terrain chose on the first coast it found.
function serverWorld:findSpawnPosition(terrainSpawnPosition)
	return terrainSpawnPosition
end

return serverWorld
