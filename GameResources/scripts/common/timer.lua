-- common/timer: script timers of one environment.
--
-- The engine hands this module its timer service (the class "VXLuaTimers") through setBridge
-- when the environment is built, and advances it once per step of the owning thread. Scripts
-- use it through this module:
--
--   local timer = vxrequire("common/timer")
--   local id = timer:addCallbackTimer(2.0, function(timerID) ... end) -- once, after 2 s
--   local id2 = timer:addUpdateTimer(function(dt, timerID) ... end)    -- every update
--   timer:removeTimer(id2)

local timer = {}

local bridge = nil

function timer:setBridge(timerService)
	bridge = timerService
end

local function service()
	if bridge == nil then
		error("common/timer: the engine has not set the timer service", 3)
	end
	return bridge
end

-- Calls func(timerID) once, on the first update after which `seconds` have passed.
function timer:addCallbackTimer(seconds, func)
	return service():addCallbackTimer(seconds, func)
end

-- Calls func(dt, timerID) on every update until the timer is removed.
function timer:addUpdateTimer(func)
	return service():addUpdateTimer(func)
end

-- Removes a callback or update timer; an identifier that names no timer is ignored.
function timer:removeTimer(timerID)
	service():removeTimer(timerID)
end

return timer
