-- mainThread/eventManager: input from the engine's event manager.
--
-- The engine calls, with this module as the first argument:
--   setBridge(eventManager)                      after every (re)build of the environment
--   keyChanged(isDown, keyCode, modKey, isRepeat)
--   textEntry(text)
--   mouseMoved(position, relativeMotion, dt)     at most once per fixed step
--   mouseDown(position, buttonIndex, modKey)     buttons: 0 left, 1 right, 2 middle
--   mouseUp(position, buttonIndex, modKey)
--   mouseWheel(amounts, scroll, modKey)
-- Positions are vec2 in render pixels from the render centre, y up; relative motion is in window
-- pixels, y down; modKey is 1 Shift, 2 Ctrl, 3 Alt, 4 GUI, 0 none.
--
-- Other main-thread scripts receive the events by adding a listener: a table with any of the
-- functions above (called as listener:keyChanged(...)). Listeners are called in the order they
-- were added; one that returns true from a call takes the event from the listeners after it.

local eventManager = {
	bridge = nil,
}

local listeners = {}

function eventManager:setBridge(bridge)
	self.bridge = bridge
end

function eventManager:addListener(listener)
	listeners[#listeners + 1] = listener
end

function eventManager:removeListener(listener)
	for i, existing in ipairs(listeners) do
		if existing == listener then
			table.remove(listeners, i)
			return
		end
	end
end

local function dispatch(name, ...)
	for _, listener in ipairs(listeners) do
		local func = listener[name]
		if func and func(listener, ...) then
			return true
		end
	end
	return false
end

function eventManager:keyChanged(isDown, keyCode, modKey, isRepeat)
	return dispatch("keyChanged", isDown, keyCode, modKey, isRepeat)
end

function eventManager:textEntry(text)
	return dispatch("textEntry", text)
end

function eventManager:mouseMoved(position, relativeMotion, dt)
	return dispatch("mouseMoved", position, relativeMotion, dt)
end

function eventManager:mouseDown(position, buttonIndex, modKey)
	return dispatch("mouseDown", position, buttonIndex, modKey)
end

function eventManager:mouseUp(position, buttonIndex, modKey)
	return dispatch("mouseUp", position, buttonIndex, modKey)
end

function eventManager:mouseWheel(amounts, scroll, modKey)
	return dispatch("mouseWheel", amounts, scroll, modKey)
end

return eventManager
