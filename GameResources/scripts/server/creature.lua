-- server/creature: one walker that wanders the world.
--
-- When the first player's terrain has loaded, the world's walker is found among the loaded
-- objects or made on the ground beside the spawn point. It picks a point up to 40 m away, asks the
-- path search for a way there, walks the way node by node at a stroll, facing where it goes, rests
-- a few seconds and picks again.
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
	path = nil,       -- the positions still to walk to, in order
	waiting = false,  -- a path request is out
	rest = 0,
	random = nil,
}

local kUnit = 1 / 8388608
local kSpeed, kRest = 1.4, 4.0
local kLoadedRest = 10.0 -- seconds a walker loaded with its world stands before it sets off
local kSpawnDistance = 6.0 -- metres from the spawn point
creature.range = 40.0 -- metres: how far away the points it picks lie (at least 10 m, or the whole range when shorter)

local function walkerType() return gameObject.types.walker.index end

-- A point on the sphere of `pos` about `distance` metres away in a random direction.
function creature.pickGoal(pos, angle, distance)
	local up = pos:normalize()
	local east = vec3(0, 1, 0):cross(up)
	if east:length() < 1e-9 then east = vec3(1, 0, 0) end
	east = east:normalize()
	local north = up:cross(east)
	local offset = (east * math.cos(angle) + north * math.sin(angle)) * (distance * kUnit)
	return (pos + offset):normalize() * pos:length()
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
	if self.id then return end
	self.random = self.random or math.random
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
	serverGOM.bridge:saveObject(self.id)
	database:setDataForKey(self.id, "walker")
end

function creature:requestPath()
	if not self.pos or not pathCreator.bridge then return end
	self.waiting = true
	local nearest = math.min(10, self.range)
	local goal = creature.pickGoal(self.pos, self.random() * 2 * math.pi, nearest + self.random() * (self.range - nearest))
	pathCreator.bridge:getPath(self.id, "0", self.pos, goal, 0, 0, function(path)
		self.waiting = false
		self.path = nil
		if not path or not path.valid or path.nodeCount == 0 then
			self.rest = kRest
			return
		end
		self.path = {}
		for i = 0, path.nodeCount - 1 do self.path[#self.path + 1] = path:getNode(i).pos end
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
	if not self.id or not serverGOM.loadedObjects[self.id] then return end
	if not self.pos then
		-- A walker loaded with its world stands a while where it was saved before it sets off.
		local loaded = serverGOM.loadedObjects[self.id]
		self.pos, self.rotation = loaded.pos, loaded.rotation
		if not self.pos then return end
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
