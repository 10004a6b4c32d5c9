-- server/creature: one walker that wanders the world.
--
-- When the first player's terrain has loaded, the world's walker is found among the loaded
-- objects or made on the ground beside the spawn point. It picks a point up to 40 m away, asks the
-- path search for a way there, walks the way node by node at a stroll, facing where it goes, rests
-- a few seconds and picks again. It keeps about its home, the spawn point: from farther than 40 m
-- away it heads back.
-- It carries an anchor of its own, which keeps the finest ground around it loaded wherever it is
-- and whoever is near, and which the world stores with it, so that it walks on while the players
-- are far away and after a load. Points it picks beyond that ground are loaded for the search
-- first. A search that takes it nowhere makes it rest longer each time, up to about a minute,
-- rather than ask again at once.
-- It is a dynamic object (drawn from its own skinned mesh, with its animation): the clients take
-- each step as the server snaps it there and draw it moving between the steps. Its object is saved
-- at every node, so a saved world has it where it last stood.

local vxm = vxrequire("common/vxm")
local vec3, mat3 = vxm.vec3, vxm.mat3
local gameObject = vxrequire("common/gameObject")
local pathCreator = vxrequire("server/pathCreator")
local serverGOM = vxrequire("server/serverGOM")
local serverTerrain = vxrequire("server/serverTerrain")
local serverWorld = vxrequire("server/serverWorld")

local creature = {
	id = nil,
	pos = nil,
	home = nil,       -- the spawn point, which it keeps about
	path = nil,       -- the positions still to walk to, in order
	waiting = false,  -- a path request is out
	request = 0,      -- the number of the latest request: answers to earlier ones are dropped
	failures = 0,     -- requests in a row that took it nowhere
	rest = 0,
	random = math.random,
}

local kUnit = 1 / 8388608
local kSpeed, kRest = 1.4, 4.0
local kLongestRest = 64.0 -- seconds: the longest it waits after searches that took it nowhere
local kLoadedRest = 10.0 -- seconds a walker loaded with its world stands before it sets off
local kSpawnDistance = 6.0 -- metres from the spawn point
local kNowhere = 0.5 -- metres: a way that ends closer than this to where it stands took it nowhere
-- Its anchor (and the ground it asks for around a far point) holds the face this many levels above
-- the finest one, with the faces around it, down to the finest level: as much ground as a player
-- has around them.
local kAnchorLevelsAbove = 3
creature.range = 40.0 -- metres: how far away the points it picks lie (at least 10 m, or the whole range when shorter)
creature.homeRange = 40.0 -- metres: how far from its home the points it picks may lie

local function walkerType() return gameObject.types.walker.index end

-- The directions east and north along the ground at `pos`.
local function groundFrame(pos)
	local up = pos:normalize()
	local east = vec3(0, 1, 0):cross(up)
	if east:length() < 1e-9 then east = vec3(1, 0, 0) end
	east = east:normalize()
	return east, up:cross(east)
end

-- A point on the sphere of `pos` about `distance` metres away, `angle` radians north of east.
function creature.pickGoal(pos, angle, distance)
	local east, north = groundFrame(pos)
	local offset = (east * math.cos(angle) + north * math.sin(angle)) * (distance * kUnit)
	return (pos + offset):normalize() * pos:length()
end

-- The angle north of east at `pos` in which `target` lies.
function creature.bearing(pos, target)
	local east, north = groundFrame(pos)
	local toTarget = target:normalize() - pos:normalize()
	return math.atan2(toTarget:dot(north), toTarget:dot(east))
end

-- Metres between the places under two points, along the ground (heights left out).
function creature.metresApart(a, b)
	return (a:normalize() - b:normalize()):length() / kUnit
end

-- Standing upright at `pos`, facing along `direction` (its part along the ground): the model's
-- y axis up, its z axis forward. nil when `direction` points straight up or down.
function creature.facing(pos, direction)
	local up = pos:normalize()
	local forward = direction - up * direction:dot(up)
	if forward:length() < 1e-9 * direction:length() or forward:length() == 0 then return nil end
	forward = forward:normalize()
	local right = up:cross(forward)
	return mat3(right.x, right.y, right.z, up.x, up.y, up.z, forward.x, forward.y, forward.z)
end

-- The world remembers its walker's id (database "creatures"), so that loading a world never makes
-- a second one; the walker moves once its object has loaded with the terrain around it.
function creature:ensureSpawned(spawnPos)
	if spawnPos then self.home = spawnPos end
	if self.id then return end
	local database = serverWorld.bridge and serverWorld.bridge:getDatabase("creatures")
	local stored = database and database:dataForKey("walker")
	if type(stored) == "string" then self.id = stored return end
	if not spawnPos or not database then return end
	-- On the ground a few metres north of the spawn point, where a new player looks.
	local pos = serverTerrain:standingPoint(creature.pickGoal(spawnPos, math.pi / 2, kSpawnDistance))
	-- Upright, facing the player.
	self.rotation = creature.facing(pos, spawnPos - pos) or creature.facing(pos, vec3(1, 0, 0))
	self.id = serverGOM.bridge:createGameObject({
		objectTypeIndex = walkerType(), addLevel = 20, pos = pos, rotation = self.rotation,
		renderType = RENDER_TYPE_DYNAMIC, hasPhysics = false,
	})
	self.pos = pos
	self:anchor()
	serverGOM.bridge:saveObject(self.id)
	database:setDataForKey(self.id, "walker")
end

-- Its anchor: the finest ground around it stays loaded, and the anchor follows it as it walks.
-- The world stores it with the walker and puts it in force again when it is loaded; setting the
-- same anchor again changes nothing, so a walker saved before it had one gets it here.
function creature:anchor()
	local finest = serverTerrain:finestLevel()
	serverGOM.bridge:setAnchorForObjectWithID(self.id, true, math.max(finest - kAnchorLevelsAbove, 0), finest)
end

-- A point up to `range` metres away, within `homeRange` of its home: when the one picked lies
-- farther out, it turns towards home instead, give or take 45 degrees.
function creature:chooseGoal()
	local nearest = math.min(10, self.range)
	local angle = self.random() * 2 * math.pi
	local distance = nearest + self.random() * (self.range - nearest)
	local goal = creature.pickGoal(self.pos, angle, distance)
	if self.home and creature.metresApart(goal, self.home) > self.homeRange then
		angle = creature.bearing(self.pos, self.home) + (self.random() - 0.5) * math.pi / 2
		goal = creature.pickGoal(self.pos, angle, distance)
	end
	return goal
end

-- A search that took it nowhere: it rests twice as long as after the one before, up to
-- kLongestRest.
function creature:wentNowhere()
	self.failures = self.failures + 1
	self.rest = math.min(kRest * 2 ^ (self.failures - 1), kLongestRest)
end

function creature:requestPath()
	if not self.pos or not pathCreator.bridge then return end
	-- A way starts on the finest ground, which its anchor holds. Where that ground is not there
	-- (yet), it sets its anchor again and rests instead of asking for a way that cannot start.
	if not serverTerrain:finestGroundLoaded(self.pos) then
		self:anchor()
		self:wentNowhere()
		return
	end
	local goal = self:chooseGoal()
	if not serverTerrain:finestGroundLoaded(goal) then
		serverTerrain:loadFinestGroundAround(goal, kAnchorLevelsAbove)
	end
	self.waiting = true
	self.request = self.request + 1
	local request, from = self.request, self.pos
	pathCreator.bridge:getPath(self.id, "0", from, goal, 0, 0, function(path)
		if request ~= self.request then return end
		self.waiting = false
		self.path = nil
		local nodes = {}
		if path and path.valid then
			for i = 0, path.nodeCount - 1 do nodes[#nodes + 1] = path:getNode(i).pos end
		end
		if #nodes == 0 or (nodes[#nodes] - from):length() < kNowhere * kUnit then
			self:wentNowhere()
			return
		end
		self.failures = 0
		self.path = nodes
	end)
end

-- The clients move an object of theirs only when the server asks them to snap it to its place: a
-- plain update just tells them where the server has it. It turns to face the way it steps.
function creature:moveTo(pos)
	self.rotation = creature.facing(pos, pos - self.pos) or self.rotation
	self.pos = pos
	if self.rotation then
		serverGOM.bridge:updateMatrix(self.id, pos, self.rotation)
	else
		serverGOM.bridge:setPos(self.id, pos)
	end
	serverGOM.bridge:sendSnapObjectMatrix(self.id, false)
end

function creature:update(dt)
	if not self.id then return end
	local loaded = serverGOM.loadedObjects[self.id]
	if not loaded then
		-- Not loaded (yet): it starts again from where its object is when that is loaded.
		if self.pos then
			self.pos, self.path, self.waiting = nil, nil, false
			self.request = self.request + 1
		end
		return
	end
	if not self.pos then
		-- A walker loaded with its world stands a while where it was saved before it sets off.
		self.pos, self.rotation = loaded.pos, loaded.rotation
		if not self.pos then return end
		self:anchor()
		self.rest = kLoadedRest
	end
	if self.rest > 0 then self.rest = self.rest - dt return end
	if not self.path then
		if not self.waiting then self:requestPath() end
		return
	end
	local target = self.path[1]
	local toTarget = target - self.pos
	local distance = toTarget:length()
	local stepLength = kSpeed * dt * kUnit
	if distance <= stepLength then
		table.remove(self.path, 1)
		self:moveTo(target)
		serverGOM.bridge:saveObject(self.id)
		if #self.path == 0 then self.path = nil self.rest = kRest end
	else
		self:moveTo(self.pos + toTarget * (stepLength / distance))
	end
end

return creature
