-- server/server: the server scripts' side of the engine's Server object.
--
-- The engine hands this module the running Server (the class "Server") through setBridge when the
-- world's server starts, and calls it when a client joins or leaves and when a client's terrain
-- has finished loading. Other server modules reach the Server through it:
--
--   local server = vxrequire("server/server")
--   server:registerNetFunction("plant", function(clientID, argument) ... return result end)
--   server:callClientFunction("showMessage", clientID, {text = "hello"})
--   server:callClientFunctionForAllClients("worldEvent", "storm")
--
-- Clients are identified by their client ids as lower-case hexadecimal text.

local server = {
	bridge = nil,
	-- Connected clients by client id: { name = ..., terrainLoaded = true/false }.
	clients = {},
}

function server:setBridge(serverBridge)
	self.bridge = serverBridge
	vxrequire("server/gameplay").start(self)
end

-- Lets clients call `func(clientID, argument)` by name; what it returns goes back to a caller
-- that waits for an answer. A second registration under the same name replaces the first.
function server:registerNetFunction(name, func)
	self.bridge:registerNetFunction(name, func)
end

-- Runs the client's function `functionName` with `argument`. Clients never answer these calls.
function server:callClientFunction(functionName, clientID, argument)
	self.bridge:callClientFunction(functionName, clientID, argument, nil)
end

function server:callClientFunctionForAllClients(functionName, argument)
	self.bridge:callClientFunctionForAllClients(functionName, argument, nil)
end

-- Where new players start.
function server:getSpawnPos()
	return self.bridge:getSpawnPos()
end

-- The player's position, view direction and detail mode (0: the finest terrain around it).
function server:updateClientData(clientID, position, direction, detailMode)
	self.bridge:updateClientData(clientID, position, direction, detailMode)
end

-- Engine calls -------------------------------------------------------------------------------

function server:loadClientState(clientID)
	self.clients[clientID] = { terrainLoaded = false }
end

-- What a joining client receives with the world's data (nil: nothing).
-- Here: where the player last stood (server/gameplay).
function server:getInitialWorldDataForClientConnection(clientID)
	return vxrequire("server/gameplay").initialDataForClient(clientID)
end

function server:clientConnected(clientID, clientName)
	local client = self.clients[clientID]
	if client == nil then
		client = { terrainLoaded = false }
		self.clients[clientID] = client
	end
	client.name = clientName
	log("Client connected:" .. clientName .. " id:" .. clientID)
end

function server:clientDisconnected(clientID)
	self.clients[clientID] = nil
	log("Client disconnected:" .. clientID)
end

function server:terrainFinishedLoadingForClient(clientID)
	local client = self.clients[clientID]
	if client ~= nil then
		client.terrainLoaded = true
	end
	vxrequire("server/creature"):ensureSpawned(self:getSpawnPos())
end

return server
