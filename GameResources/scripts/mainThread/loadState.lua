-- mainThread/loadState: what the loading screen shows while a world connects, downloads and loads.
--
-- The engine calls setLoadState with a state name and, for some states, more values:
--   "connectingToServer"                      a remote world is being joined
--   "connectedToServer"                       the server sent the world's information
--   "downloading", label, index, total        a remote world's file (index counts from 0)
--   "gotWelcomeMessage", message              the world has loaded; the server scripts' greeting
-- Interface modules read loadState.state and loadState.details, and may set loadState.listener to
-- a function(state, details) called on every change.

local loadState = {}

loadState.state = nil
loadState.details = {}
loadState.listener = nil

function loadState:setLoadState(state, ...)
	self.state = state
	self.details = { ... }
	if self.listener then self.listener(state, self.details) end
end

return loadState
