-- mainThread/playerControls: the local player on foot.
--
-- W A S D (or the arrow keys, or the controller's left stick) walk, the mouse (or the right
-- stick) looks, Space (A) jumps, Shift (pressing the left stick) runs. The left mouse button (the
-- right trigger) digs the terrain vertex under the pointer, the right button (the left trigger)
-- fills it: the server's terrain makes the change. The pointer is hidden while walking and shown
-- while the pause menu is open. Every few seconds, and when the pause menu opens, the player's
-- pose goes to the server, which places the player there when the world is loaded again.

local vxm = vxrequire("common/vxm")
local vec3, mat3 = vxm.vec3, vxm.mat3
local eventManager = vxrequire("mainThread/eventManager")
local localPlayer = vxrequire("mainThread/localPlayer")
local logicInterface = vxrequire("mainThread/logicInterface")
local pauseMenu = vxrequire("mainThread/ui/pauseMenu")
local world = vxrequire("mainThread/world")

local playerControls = {}

local kUnit = 1 / 8388608 -- world units per metre
local kWalkSpeed, kRunSpeed, kJumpSpeed, kGravity = 4.0, 9.0, 5.0, 9.81
local kLookSensitivity, kReach, kPoseInterval = 0.0025, 12.0, 3.0
local keyDirections = {
	[119] = "forward", [0x40000052] = "forward", [115] = "back", [0x40000051] = "back",
	[97] = "left", [0x40000050] = "left", [100] = "right", [0x4000004F] = "right",
}
local kSpace, kLeftShift, kRightShift = 32, 0x400000E1, 0x400000E5

local state

local function resetState()
	state = {
		held = {}, stick = vxm.vec2(0, 0), lookStick = vxm.vec2(0, 0), run = false, jump = false,
		yaw = 0, pitchDelta = 0, pitch = 0, heading = nil, feet = 0, verticalSpeed = 0, poseTimer = 0,
	}
end
resetState()

-- A unit vector along the ground at `up`, from `hint` when it is not parallel to `up`.
local function tangent(up, hint)
	local t = hint - up * hint:dot(up)
	if t:length() < 1e-9 then
		t = vec3(0, 1, 0) - up * up.y
		if t:length() < 1e-9 then t = vec3(1, 0, 0) - up * up.x end
	end
	return t:normalize()
end

-- The camera's rotation (columns right, up, back) for a heading and pitch at `up`.
function playerControls.rotationFor(up, heading, pitch)
	local forward = heading * math.cos(pitch) + up * math.sin(pitch)
	local cameraUp = up * math.cos(pitch) - heading * math.sin(pitch)
	local right = forward:cross(cameraUp)
	return mat3(right.x, right.y, right.z, cameraUp.x, cameraUp.y, cameraUp.z, -forward.x, -forward.y, -forward.z)
end

local function savePose(player)
	state.poseTimer = 0
	logicInterface:callServerFunction("savePlayerPose", { pos = player.pos, rotationMatrix = player.rotationMatrix })
end

local function step(player, dt)
	local up = player.pos:normalize()
	if not state.heading then
		local rotation = player.rotationMatrix
		state.heading = tangent(up, vec3(-rotation.m[6], -rotation.m[7], -rotation.m[8]))
	end
	local heading = tangent(up, state.heading)
	local right = heading:cross(up)
	local turn = state.yaw + state.lookStick.x * 2.5 * dt
	state.yaw = 0
	heading = (heading * math.cos(turn) + right * math.sin(turn)):normalize()
	right = heading:cross(up)
	state.pitch = math.max(-1.45, math.min(1.45, state.pitch - state.pitchDelta + state.lookStick.y * 2.0 * dt))
	state.pitchDelta = 0
	state.heading = heading

	local forwardAmount = (state.held.forward and 1 or 0) - (state.held.back and 1 or 0) + state.stick.y
	local rightAmount = (state.held.right and 1 or 0) - (state.held.left and 1 or 0) + state.stick.x
	local move = heading * forwardAmount + right * rightAmount
	local pos = player.pos
	if move:length() > 1e-9 then
		local speed = state.run and kRunSpeed or kWalkSpeed
		pos = pos + move:normalize() * (speed * dt * kUnit * math.min(1, move:length()))
		up = pos:normalize()
	end
	if state.jump and state.feet <= 0 then state.verticalSpeed = kJumpSpeed end
	state.jump = false
	state.verticalSpeed = state.verticalSpeed - kGravity * dt
	state.feet = math.max(0, state.feet + state.verticalSpeed * dt)
	if state.feet == 0 then state.verticalSpeed = 0 end
	local ground = world.bridge and world.bridge:getMainThreadTerrainAltitude(pos)
	if ground and ground.hasHit then
		local radius = 1 + math.max(ground.terrainAltitude, 0) + (state.feet + player.playerHeightMeters) * kUnit
		pos = up * radius
	end
	player.pos = pos
	player.rotationMatrix = playerControls.rotationFor(up, heading, state.pitch)

	state.poseTimer = state.poseTimer + dt
	if state.poseTimer >= kPoseInterval then savePose(player) end
end

-- Digs (or fills) the terrain vertex the pointer's ray meets within reach.
function playerControls.modifyTerrain(dig)
	local bridge = world.bridge
	if not bridge then return end
	local start = bridge:getPointerRayStart()
	local result = bridge:rayTest(start, start + bridge:getPointerRayDirection() * (kReach * kUnit), nil, nil, false)
	if result.hasHitTerrain and result.vertID then
		logicInterface:callServerFunction(dig and "digVertex" or "fillVertex", result.vertID)
	end
end

local listener = {}

function listener:keyChanged(isDown, keyCode, modKey, isRepeat)
	if pauseMenu.isOpen or isRepeat then return false end
	if keyDirections[keyCode] then state.held[keyDirections[keyCode]] = isDown return true end
	if keyCode == kLeftShift or keyCode == kRightShift then state.run = isDown return true end
	if keyCode == kSpace then if isDown then state.jump = true end return true end
	return false
end

function listener:mouseMoved(position, relativeMotion)
	if pauseMenu.isOpen then return false end
	state.yaw = state.yaw + relativeMotion.x * kLookSensitivity
	state.pitchDelta = state.pitchDelta + relativeMotion.y * kLookSensitivity
	return true
end

function listener:mouseDown(position, button)
	if pauseMenu.isOpen then return false end
	if button == 0 or button == 1 then playerControls.modifyTerrain(button == 0) return true end
	return false
end

function playerControls:show(ui)
	resetState()
	self.listener = listener
	eventManager:addListener(listener)
	if eventManager.bridge then eventManager.bridge.mouseHidden = true end
	-- Pausing comes before leaving the world: the server keeps where the player stood.
	pauseMenu.opened = function()
		if localPlayer.bridge then savePose(localPlayer.bridge) end
	end
	pauseMenu.resumed = function()
		if eventManager.bridge then eventManager.bridge.mouseHidden = true end
	end
	ui:addGameAction("analog", "move", function(v) state.stick = v end)
	ui:addGameAction("analog", "look", function(v) state.lookStick = v end)
	ui:addGameAction("digital", "jump", function(pressed) if pressed then state.jump = true end end)
	ui:addGameAction("digital", "sprint", function(pressed) state.run = pressed end)
	local triggers = { use = false, place = false }
	local function trigger(name, dig)
		return function(v)
			local pressed = v.x > 0.5
			if pressed and not triggers[name] then playerControls.modifyTerrain(dig) end
			triggers[name] = pressed
		end
	end
	ui:addGameAction("analog", "use", trigger("use", true))
	ui:addGameAction("analog", "place", trigger("place", false))
	if localPlayer.bridge then
		localPlayer.bridge.update = function(dt)
			if not pauseMenu.isOpen then step(localPlayer.bridge, dt) end
		end
	end
end

function playerControls:hide()
	eventManager:removeListener(listener)
	if eventManager.bridge then eventManager.bridge.mouseHidden = false end
	if localPlayer.bridge then localPlayer.bridge.update = nil end
end

return playerControls
