-- mainThread/controller: the main thread's scripts meet the application here.
--
-- The engine calls, with this module as the first argument:
--   setBridge(controller, vrActive, keptState)  after every (re)build of the main-thread
--                                                environment; keptState is the value handed to
--                                                "reloadAll" before the rebuild, or nil
--   update(dt)                                   every fixed step of 1/60 s
--   gameStateChanged(state)                      GameStateMainMenu 0, GameStateLoading 1,
--                                                GameStateLoadedRunning 2
--   presentConnectionLostAlert(reason)           after a lost connection unloaded the world
--
-- Other main-thread scripts reach the application object as controller.bridge, and add
-- per-step work with addUpdateListener(func), func(dt) being called on every step.

local controller = {
	bridge = nil,
	vrActive = false,
	keptState = nil,
	gameState = 0,
}

local updateListeners = {}

function controller:setBridge(bridge, vrActive, keptState)
	self.bridge = bridge
	self.vrActive = vrActive
	self.keptState = keptState
end

function controller:addUpdateListener(func)
	updateListeners[#updateListeners + 1] = func
end

function controller:update(dt)
	for _, func in ipairs(updateListeners) do
		func(dt)
	end
end

function controller:gameStateChanged(state)
	self.gameState = state
end

function controller:presentConnectionLostAlert(reason)
	log("The connection to the server was lost (reason " .. tostring(reason) .. ")")
end

return controller
