-- mainThread/logicInterface: calls between the main thread, the logic thread and the server.
--
-- The engine hands its "LogicInterface" to setBridge once the world has loaded. Through it:
--   logicInterface.bridge:callServerFunction(name, argument, callback)
--   logicInterface.bridge:callLogicThreadFunction(name, argument, callback)
--   logicInterface.bridge:registerMainThreadFunction(name, function(argument) ... end)
-- Arguments and results cross threads serialised; false or nil travel as no value. Calls made
-- before the bridge exists are kept and sent when it arrives.

local logicInterface = {}

logicInterface.bridge = nil
local waiting = {}

function logicInterface:setBridge(bridge)
	self.bridge = bridge
	local pending = waiting
	waiting = {}
	for _, call in ipairs(pending) do
		bridge[call.method](bridge, call.name, call.argument, call.callback)
	end
end

local function forward(method)
	return function(self, name, argument, callback)
		if self.bridge then
			self.bridge[method](self.bridge, name, argument, callback)
		else
			waiting[#waiting + 1] = { method = method, name = name, argument = argument, callback = callback }
		end
	end
end

logicInterface.callServerFunction = forward("callServerFunction")
logicInterface.callLogicThreadFunction = forward("callLogicThreadFunction")
logicInterface.registerMainThreadFunction = forward("registerMainThreadFunction")

return logicInterface
