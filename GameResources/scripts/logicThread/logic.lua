-- logicThread/logic: the logic thread's scripts meet the engine's logic object (the class "Logic")
-- here.
--
-- The engine calls, with this module as the first argument:
--   setBridge(logic)    once, when the logic thread's Lua state is set up
--   update(dt, speedMultiplier, playerPosition, viewDirection, mapMode, renderDistance)
--                       once per logic frame: dt in seconds (at most 1), the world's speed
--                       multiplier, the player's position and view direction (vec3), the map mode
--                       (0: the normal view) and the render distance setting
--   scriptsEnding()     before the logic thread's Lua state is closed (the world ends): the update
--                       listeners' last failure counts are logged
--
-- Other logic-thread scripts reach the logic object as logic.bridge (to register functions that the
-- main thread and the server may call, to call theirs, to set animations), read what the last frame
-- reported, and add per-frame work with addUpdateListener(func), func(dt) being called every frame
-- (func: a function or a callable table or userdata); an error in one listener is logged with the
-- mod or script that added it and leaves the others running (common/updateListeners).
--
--   local logic = vxrequire("logicThread/logic")
--   logic.bridge:registerLogicThreadLocalFunction("ping", function(argument) return "pong" end)
--   logic:addUpdateListener(function(dt) ... end)

local logic = {
	bridge = nil,
	-- What the last frame reported.
	speedMultiplier = 1,
	playerPosition = nil,
	viewDirection = nil,
	mapMode = 0,
	renderDistance = 3,
}

local updateListeners = vxrequire("common/updateListeners").new()

function logic:setBridge(bridge)
	self.bridge = bridge
	-- The game's own per-frame reports to the server.
	vxrequire("logicThread/playerReporting")
end

function logic:addUpdateListener(func)
	updateListeners:add(func, 2) -- the script that called this
end

function logic:scriptsEnding()
	updateListeners:clear()
end

function logic:update(dt, speedMultiplier, playerPosition, viewDirection, mapMode, renderDistance)
	self.speedMultiplier = speedMultiplier
	self.playerPosition = playerPosition
	self.viewDirection = viewDirection
	self.mapMode = mapMode
	self.renderDistance = renderDistance
	updateListeners:call(dt)
end

return logic
