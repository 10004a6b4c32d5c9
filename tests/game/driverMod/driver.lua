-- The game tests' driver, run by "mainThread/controller" each time the main thread's scripts start.
--
-- The test writes one command at a time into "<save folder>/gameTest/command.txt" (through a
-- rename, so the file is whole when it appears); the driver takes it, plays it through the
-- game's own scripts (the keys reach the event manager as the player's would) and appends what
-- the test checks to "gameTest/events.txt", one line per event:
--   started <state>                   the scripts started in game state <state>
--   state <state> <steps>             the game state changed; <steps>: fixed steps spent in the
--                                     state before (counted by this start of the scripts)
--   displayable <worldID> <x y z>     the world is shown: its identifier and the player's position
--   ground <metres> <metres>          the terrain's altitude under the position the player was
--                                     shown at, and that position's altitude (the first time the
--                                     main thread's terrain answers there after "displayable")
--   seen <objectID> <x y z>           where an object watched for was first drawn
--   walked <x y z> <x y z> <metres>   from, to and the distance along the ground
--   dug <vertID> <x y z> <before> <after>
--                                     the vertex dug, the point the pointer met and the terrain's
--                                     altitude there before and after (metres)
--   pose <x y z>                      where the player stands
--   frames <count> <seconds>          frames drawn while walking for that long
--   altitude <x y z> <metres>         the terrain's altitude at a point
--   objects <count> <metres> <x y z>  the objects known here whose centres lie within the radius
--                                     asked for, the terrain's altitude under the player, and where
--                                     the player stands
--   failed <command> <why>
--   message <title>: <text>           the interface showed a message (as the menu's refusal of a
--                                     load)
--   lost <reason> <mods> <text>       the connection to a server was lost or the join refused:
--                                     the reason code, the count of mods awaiting approval and
--                                     the refusal's text ("-" when none)
--   awaiting <name> <version> <sha256>
--                                     one line per mod of the refusal, after its "lost" line
--   held                              the first frame of the world is on the screen, held there
--                                     until the test writes "gameTest/release"
--   creature <id> <samples> <x y z> <x y z> <metres> <metres> <footfalls> <footfalls>
--                                     the walker as drawn here: how often it was seen, its first
--                                     and last place, the farthest it got from the first, the
--                                     longest move from one step to the next, and how many walk
--                                     footfalls the animation played within 3 m of it, and at all
-- Commands: "new <name> <seed> [world mod ...]", "load <name>", "menuLoad <name>" (what the main
-- menu's "Load" does with the world selected), "menuNew <name> <seed> [world mod ...]" (what the
-- new-world screen's "Create" does with those mods ticked); both menu commands may end with
-- "removing <mod> ..." to take those mods out of the save folder's "mods" right after the request
-- (after the menu's check, before the server looks for them), "exit" (the main menu's "Quit"), "walk <metres> [run]"
-- (with "run", Shift is held too), "objects <metres> <seconds>" (stands that long, then reports
-- "objects"), "look <dx> <dy>" (the mouse's relative motion), "key <name>" (of the interface's
-- keys), "frames <seconds>", "dig", "pose", "altitude <x y z>",
-- "watch <objectID>" (reports "seen" once the object is drawn), "toMenu" (the pause
-- menu's "Save and return to the menu"), "quit" (its "Quit to the desktop"), "lan" (the pause
-- menu's local-network toggle, then Escape again), "join <address> <port>" (what the join
-- screen's "Join" does), "approve" (the keys that reach "Approve and join" on the screen of a
-- refused join), "creature <seconds> [objectID|-] [footfalls]" (follows the walker; without its
-- identifier ("-") the host must answer the server function "walkerID" with it; with a number of
-- footfalls it reports as soon as that many came down where the walker is drawn), "hold" (the
-- next time a world is shown, its first frame stays on the screen until the test releases it).

local controller = ...
local ffi = require("ffi")
local vxm = vxrequire("common/vxm")
local vec2, vec3 = vxm.vec2, vxm.vec3
local eventManager = vxrequire("mainThread/eventManager")
local localPlayer = vxrequire("mainThread/localPlayer")
local world = vxrequire("mainThread/world")
local keys = vxrequire("mainThread/ui/widgets").keys

local folder = fileUtils.getSavePath("gameTest") .. "/"

pcall(ffi.cdef, "int usleep(unsigned int microseconds);")
local function exists(path)
	local file = io.open(path, "r")
	if file then file:close() end
	return file ~= nil
end
local kUnit = 1 / 8388608
local kForward = 119
local kLeftShift = 0x400000E1

local function event(line)
	local file = io.open(folder .. "events.txt", "a")
	if file then file:write(line, "\n") file:close() end
end

local function vecText(v) return string.format("%.17g %.17g %.17g", v.x, v.y, v.z) end

local function key(code)
	eventManager:keyChanged(true, code, 0, false)
	eventManager:keyChanged(false, code, 0, false)
end

local function altitudeAt(point)
	local ground = world.bridge:getMainThreadTerrainAltitude(point)
	return ground.hasHit and ground.terrainAltitude / kUnit or nil
end

-- Tasks run once per fixed step until they return true.
local task = nil
local function wait(steps, after)
	return function()
		steps = steps - 1
		if steps > 0 then return false end
		task = after
		return after == nil
	end
end

local commands = {}

function commands.new(name, seed, ...)
	local mods = select("#", ...) > 0 and { ... } or nil
	controller.bridge:newWorld(name, seed, nil, mods)
end

function commands.load(name)
	for _, info in ipairs(controller.bridge:getWorldList() or {}) do
		if info.name == name then
			local problem = controller.bridge:loadWorld(info.id)
			if problem and problem ~= "" then event("failed load " .. tostring(problem)) end
			return
		end
	end
	event("failed load no world named " .. name)
end

-- The words before "removing", and the mods after it, whose folders in the save folder's "mods"
-- are removed (a mod folder of files only).
local function splitRemoving(...)
	local words, removed, after = {}, {}, false
	for _, word in ipairs({ ... }) do
		if word == "removing" then after = true
		elseif after then removed[#removed + 1] = word
		else words[#words + 1] = word end
	end
	return words, function()
		for _, mod in ipairs(removed) do
			local path = fileUtils.getSavePath("mods/" .. mod)
			for _, file in ipairs(fileUtils.getDirectoryContents(path) or {}) do os.remove(path .. "/" .. file) end
			os.remove(path)
		end
	end
end

function commands.menuLoad(...)
	local words, remove = splitRemoving(...)
	local name = words[1] or ""
	local menu = vxrequire("mainThread/ui/mainMenu")
	for _, info in ipairs(menu.worlds or {}) do
		if info.name == name then
			menu:select(info)
			menu:load()
			remove()
			return
		end
	end
	event("failed menuLoad the menu lists no world named " .. name)
end

function commands.menuNew(...)
	local words, remove = splitRemoving(...)
	local mods = { select(3, unpack(words)) }
	local menu = vxrequire("mainThread/ui/mainMenu")
	vxrequire("mainThread/ui/newWorldScreen").create(menu.ui, words[1], words[2], #mods > 0 and mods or nil,
		function() end)
	remove()
end

function commands.exit() controller.bridge:exitToDesktop() end

function commands.walk(metres, pace)
	metres = tonumber(metres)
	local running = pace == "run"
	local start = localPlayer.bridge.pos
	local steps = 0
	eventManager:keyChanged(true, kForward, 0, false)
	if running then eventManager:keyChanged(true, kLeftShift, 0, false) end
	task = function()
		steps = steps + 1
		local pos = localPlayer.bridge.pos
		local along = (pos:normalize() - start:normalize()):length() * start:length() / kUnit
		if along < metres and steps < 60 * (running and 120 or 30) then return false end
		eventManager:keyChanged(false, kForward, 0, false)
		if running then eventManager:keyChanged(false, kLeftShift, 0, false) end
		event(string.format("walked %s %s %.17g", vecText(start), vecText(pos), along))
		return true
	end
end

function commands.dig()
	-- Look down at the ground in front, then dig where the pointer meets it.
	eventManager:mouseMoved(vec2(0, 0), vec2(0, 360), 1 / 60)
	task = wait(10, function()
		local start = world.bridge:getPointerRayStart()
		local hit = world.bridge:rayTest(start, start + world.bridge:getPointerRayDirection() * (12 * kUnit), nil, nil, false)
		if not hit.hasHitTerrain or not hit.vertID then
			event("failed dig the pointer meets no terrain")
			return true
		end
		local point = hit.terrainCollisionPoint
		local before = altitudeAt(point)
		-- What the left mouse button does in play.
		vxrequire("mainThread/playerControls").modifyTerrain(true)
		local steps = 0
		task = function()
			steps = steps + 1
			local now = altitudeAt(point)
			if now and before and now < before - 0.01 or steps >= 60 * 20 then
				event(string.format("dug %s %s %.17g %.17g", tostring(hit.vertID), vecText(point), before or 0 / 0, now or 0 / 0))
				return true
			end
			return false
		end
		return false
	end)
end

-- Walks forward for `seconds` of wall-clock time, counting the frames drawn.
function commands.frames(seconds)
	seconds = tonumber(seconds)
	local frames, start = 0, os.time()
	eventManager:keyChanged(true, kForward, 0, false)
	localPlayer.preUBOUpdateListener = function() frames = frames + 1 end
	task = function()
		local elapsed = os.time() - start
		if elapsed < seconds then return false end
		localPlayer.preUBOUpdateListener = nil
		eventManager:keyChanged(false, kForward, 0, false)
		event(string.format("frames %d %d", frames, elapsed))
		return true
	end
end

-- Stands for `seconds` of wall-clock time, then reports the objects whose centres lie within
-- `metres` of the player as the main thread's physics snapshot holds them (what the world knows
-- around the player), and the terrain's altitude under the player.
function commands.objects(metres, seconds)
	metres, seconds = tonumber(metres), tonumber(seconds)
	local start = os.time()
	task = function()
		if os.time() - start < seconds then return false end
		local pos = localPlayer.bridge.pos
		local near = world.bridge:objectCentersRadiusTest(pos, metres * kUnit, nil)
		local count = near and near.objectHits and #near.objectHits or 0
		event(string.format("objects %d %.17g %s", count, altitudeAt(pos) or 0 / 0, vecText(pos)))
		return true
	end
end

-- A key pressed and released: "escape", "enter", "up", "down" ...
function commands.key(name) key(keys[name]) end

function commands.look(dx, dy) eventManager:mouseMoved(vec2(0, 0), vec2(tonumber(dx), tonumber(dy)), 1 / 60) end

function commands.pose() event("pose " .. vecText(localPlayer.bridge.pos)) end

function commands.altitude(x, y, z)
	local point = vec3(tonumber(x), tonumber(y), tonumber(z))
	event(string.format("altitude %s %.17g", vecText(point), altitudeAt(point) or 0 / 0))
end

-- The pause menu's entries by position: Resume, local-network players, save and return, quit.
-- Escape opens the menu; the arrow keys move its focus (which the pointer may have moved) to the
-- entry, and Return chooses it.
-- `after`, when given, is the next task, 10 steps later.
local function pauseMenuEntry(index, after)
	key(keys.escape)
	task = wait(30, function()
		local screen = vxrequire("mainThread/ui/pauseMenu").screen
		if not screen then event("failed pause the pause menu did not open") return true end
		for _ = 1, #screen.items do
			if screen.focusIndex == index then break end
			key(keys.down)
		end
		key(keys.enter)
		if not after then return true end
		task = wait(10, after)
		return false
	end)
end
function commands.toMenu() pauseMenuEntry(3) end
function commands.quit() pauseMenuEntry(4) end
function commands.lan() pauseMenuEntry(2, function() key(keys.escape) return true end) end

function commands.join(address, port) controller.bridge:joinWorld(address, port) end
-- The refusal's screen opens with "Back" focused; the next item is "Approve and join".
function commands.approve()
	key(keys.down)
	key(keys.enter)
end

-- Where an object is drawn on this side: a moving (dynamic) object's place from the object
-- renderer's record, a static one's from the main thread's physics snapshot (objects within 200 m
-- of the player); nil when neither holds it.
local function placeOfObject(id)
	local info = world.bridge:getDynamicObjectInfo(id)
	if info and info.found then return info.pos end
	local near = world.bridge:objectCentersRadiusTest(localPlayer.bridge.pos, 200 * kUnit, nil)
	for _, hit in ipairs(near and near.objectHits or {}) do
		if hit.uniqueID == id and hit.pos then return hit.pos end
	end
	return nil
end

-- Object ids watched for, and the position the player was shown at until the terrain there answers.
local watched = {}
local shownAt = nil
function commands.watch(objectID) watched[objectID] = true end

local function lookOut()
	if not world.bridge then return end
	for objectID in pairs(watched) do
		local pos = placeOfObject(objectID)
		if pos then
			watched[objectID] = nil
			event(string.format("seen %s %s", objectID, vecText(pos)))
		end
	end
	if shownAt then
		local ground = altitudeAt(shownAt)
		if ground then
			event(string.format("ground %.17g %.17g", ground, (shownAt:length() - 1) / kUnit))
			shownAt = nil
		end
	end
end

-- Turns the player (with the mouse, as a player would) to face `pos`.
local kLookSensitivity = 0.0025 -- radians per unit of the mouse's relative motion (mainThread/playerControls)
local function faceTowards(pos)
	local player = localPlayer.bridge
	local up = player.pos:normalize()
	local r = player.rotationMatrix
	local heading = vec3(-r.m[6], -r.m[7], -r.m[8])
	heading = heading - up * heading:dot(up)
	local toward = pos - player.pos
	toward = toward - up * toward:dot(up)
	if heading:length() < 1e-12 or toward:length() < 1e-12 then return end
	heading, toward = heading:normalize(), toward:normalize()
	local angle = math.atan2(toward:dot(heading:cross(up)), toward:dot(heading))
	if math.abs(angle) > 0.05 then eventManager:mouseMoved(vec2(0, 0), vec2(angle / kLookSensitivity, 0), 1 / 60) end
end

-- Follows the walker on this side for `seconds` of wall-clock time: its identifier given, or from
-- the host's server function "walkerID" (asked again each second while the host has none yet),
-- its place as drawn here, sampled every fixed step, and the footfalls of its walk animation (a
-- number of them wanted ends the watch early).
function commands.creature(seconds, objectID, footfallsWanted)
	seconds = tonumber(seconds)
	if objectID == "-" then objectID = nil end
	footfallsWanted = tonumber(footfallsWanted)
	local logicInterface = vxrequire("mainThread/logicInterface")
	local id, asking, askedAt = objectID, false, os.time()
	local asked, answered = 0, 0
	local first, last, lastStep, farthest, longestStep, samples, footfalls, allFootfalls = nil, nil, nil, 0, 0, 0, 0, 0
	local start = os.time()
	local function ask()
		asking, askedAt = true, os.time()
		asked = asked + 1
		logicInterface:callServerFunction("walkerID", nil, function(result)
			asking = false
			answered = answered + 1
			if type(result) == "string" and result ~= "" then id = result end
		end)
	end
	if not id then ask() end
	local steps = 0
	vxrequire("mainThread/creatureAnimations"):addFootfallListener(function(pos)
		allFootfalls = allFootfalls + 1
		local drawn = id and placeOfObject(id)
		if drawn and (pos - drawn):length() < 3 * kUnit then footfalls = footfalls + 1 end
	end)
	task = function()
		if not id and not asking and os.time() > askedAt then ask() end
		local pos = id and placeOfObject(id)
		steps = steps + 1
		-- The player keeps looking at it, as one watching it would.
		if pos and steps % 30 == 1 then faceTowards(pos) end
		if pos then
			samples = samples + 1
			-- Between samples of consecutive steps (it may be undrawn a while as its terrain changes).
			if last and lastStep == steps - 1 then longestStep = math.max(longestStep, (pos - last):length() / kUnit) end
			lastStep = steps
			first = first or pos
			last = pos
			farthest = math.max(farthest, (last - first):length() / kUnit)
		end
		local enough = footfallsWanted and footfalls >= footfallsWanted
		if not enough and os.time() - start < seconds then return false end
		if not first then
			event(string.format("failed creature %s is not drawn here (walkerID asked %d times, answered %d)", tostring(id),
				asked, answered))
		else
			event(string.format("creature %s %d %s %s %.17g %.17g %d %d", id, samples, vecText(first), vecText(last), farthest,
				longestStep, footfalls, allFootfalls))
		end
		return true
	end
end

-- The first frame of the next world shown stays on the screen: the main thread waits, right after
-- presenting it, until the test has taken its picture (at most a minute). The request is kept in
-- "gameTest/hold", as the scripts start again while a world loads.
function commands.hold()
	local file = io.open(folder .. "hold", "w")
	if file then file:close() end
end

local function holdFrame()
	if not exists(folder .. "hold") then return end
	os.remove(folder .. "hold")
	event("held")
	local deadline = os.time() + 60
	while not exists(folder .. "release") and os.time() < deadline do ffi.C.usleep(20000) end
	os.remove(folder .. "release")
end

local presentConnectionLostAlert = controller.presentConnectionLostAlert
function controller:presentConnectionLostAlert(reason, refusal)
	local mods = type(refusal) == "table" and type(refusal.mods) == "table" and refusal.mods or {}
	local text = type(refusal) == "table" and refusal.reason or "-"
	event(string.format("lost %s %d %s", tostring(reason), #mods, tostring(text)))
	for _, mod in ipairs(mods) do event(string.format("awaiting %s %s %s", mod.name, mod.version, mod.sha256)) end
	presentConnectionLostAlert(self, reason, refusal)
end

local interface = vxrequire("mainThread/ui/interface")
local showMessage = interface.showMessage
function interface:showMessage(title, text, done)
	event(string.format("message %s: %s", tostring(title), tostring(text)))
	return showMessage(self, title, text, done)
end

local function takeCommand()
	local file = io.open(folder .. "command.txt", "r")
	if not file then return end
	local text = file:read("*a")
	file:close()
	os.remove(folder .. "command.txt")
	local words = {}
	for word in text:gmatch("%S+") do words[#words + 1] = word end
	local run = commands[words[1] or ""]
	if not run then event("failed " .. text .. " unknown command") return end
	run(select(2, unpack(words)))
end

local state = controller.bridge:getGameState()
local stepsInState = 0
event("started " .. state)

controller:addUpdateListener(function()
	stepsInState = stepsInState + 1
	local now = controller.bridge:getGameState()
	if now ~= state then
		event(string.format("state %d %d", now, stepsInState))
		state, stepsInState = now, 0
		if now == GameStateLoadedRunning then
			event(string.format("displayable %s %s", world.bridge.worldID, vecText(localPlayer.bridge.pos)))
			shownAt = localPlayer.bridge.pos
			holdFrame()
		end
	end
	lookOut()
	if task then
		if task() then task = nil end
		return
	end
	takeCommand()
end)
