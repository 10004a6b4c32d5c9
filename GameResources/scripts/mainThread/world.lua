-- mainThread/world: the scripts' side of the loaded world.
--
-- When a world has loaded, the engine hands setBridge its "World" object, the value the server
-- scripts made for this client (nil when none) and whether VR is active, then asks
-- getWelcomeMessage for the text the loading screen shows as the world opens.
--
-- The world starts in no map mode at all (-1: the terrain stays coarse, no shadows, reflections or
-- particles); the game shows the normal view (map mode 0) from the moment the world is handed over.
--
-- The game's creatures' animation groups ("mainThread/creatureAnimations") go into the world's
-- animation manager, made before the hand-over, as the world is handed over: they are the first
-- groups of each world, at the indices the logic thread asks for.

local world = {}

world.bridge = nil
world.initialData = nil
world.vrActive = false

function world:setBridge(bridge, initialData, vrActive)
	self.bridge = bridge
	self.initialData = initialData
	self.vrActive = vrActive and true or false
	bridge:setMapMode(0)
	local animationManager = vxrequire("mainThread/animationManager").bridge
	if animationManager then vxrequire("mainThread/creatureAnimations"):addGroups(animationManager) end
end

-- The server scripts' greeting when their initial data carry one ("welcomeMessage"), else the
-- world's name.
function world:getWelcomeMessage()
	local data = self.initialData
	if type(data) == "table" and type(data.welcomeMessage) == "string" then return data.welcomeMessage end
	if self.bridge then return self.bridge.worldName end
	return ""
end

return world
