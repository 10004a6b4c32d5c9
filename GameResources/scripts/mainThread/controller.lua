-- mainThread/controller: the main thread's scripts meet the application here.
--
-- The engine calls, with this module as the first argument:
--   setBridge(controller, vrActive, keptState)  after every (re)build of the main-thread
--                                                environment; keptState is the value handed to
--                                                "reloadAll" before the rebuild, or nil
--   update(dt)                                   every fixed step of 1/60 s
--   gameStateChanged(state)                      GameStateMainMenu 0, GameStateLoading 1,
--                                                GameStateLoadedRunning 2
--   presentConnectionLostAlert(reason, refusal)  after a lost connection unloaded the world;
--                                                refusal is nil, or, when the server refused the
--                                                join, { reason = text, address, port,
--                                                mods = { {name, version, sha256}, ... } }
--                                                with the mods that wait for the player's approval
--   presentWorldLoadFailure(text, title)         after a world whose load the device could not
--                                                hold was dropped, or that this program's own
--                                                server would not open (a mod it lists went
--                                                missing); text says why, for the player, under
--                                                title ("This world cannot be loaded" or
--                                                "This world cannot be created")
--   scriptsEnding()                              before the environment is dropped (its rebuild,
--                                                the program's end): the update listeners' last
--                                                failure counts are logged
--
-- setBridge starts the interface ("mainThread/ui/interface"): the main menu, the loading screen
-- or the in-world interface, as the game state asks, then runs the enabled application mods'
-- main-thread scripts (common/modManager), each called with this module.
-- Other main-thread scripts reach the application object as controller.bridge, and add
-- per-step work with addUpdateListener(func), func(dt) being called on every step (func: a
-- function or a callable table or userdata); an error in one listener is logged with the mod or
-- script that added it and leaves the others running (common/updateListeners).

local controller = {
	bridge = nil,
	vrActive = false,
	keptState = nil,
	gameState = 0,
}

local updateListeners = vxrequire("common/updateListeners").new()

function controller:setBridge(bridge, vrActive, keptState)
	self.bridge = bridge
	self.vrActive = vrActive
	self.keptState = keptState
	updateListeners:clear()
	local audio = vxrequire("mainThread/audio")
	local volume = bridge.appDatabase and bridge.appDatabase:dataForKey("overallVolume")
	if audio.bridge and type(volume) == "number" then audio.bridge.overallVolume = volume end
	self.gameState = bridge:getGameState()
	vxrequire("mainThread/ui/interface"):start(bridge)
	for _, script in ipairs(vxrequire("common/modManager").mainThreadScripts or {}) do
		local chunk, problem = loadfile(script.path)
		local ok = chunk ~= nil
		if ok then ok, problem = pcall(chunk, self) end
		if not ok then log("ERROR: mod " .. script.name .. ": main-thread script failed: " .. tostring(problem)) end
	end
end

function controller:addUpdateListener(func)
	updateListeners:add(func, 2) -- the script that called this
end

function controller:update(dt)
	updateListeners:call(dt)
end

function controller:scriptsEnding()
	updateListeners:clear()
end

function controller:gameStateChanged(state)
	self.gameState = state
	vxrequire("mainThread/ui/interface"):showForState(state)
end

function controller:presentConnectionLostAlert(reason, refusal)
	log("The connection to the server was lost (reason " .. tostring(reason) .. ")")
	vxrequire("mainThread/ui/mainMenu"):presentConnectionLost(reason, refusal)
end

function controller:presentWorldLoadFailure(text, title)
	log("The world could not be loaded: " .. tostring(text))
	vxrequire("mainThread/ui/mainMenu"):presentLoadFailure(text, title)
end

return controller
