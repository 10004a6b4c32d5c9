-- mainThread/ui/hud: one line of text in the top-left corner while a world is displayed: the
-- world's name, the local time of day where the player stands and the player's position
-- (latitude and longitude in degrees, altitude above sea level in metres).

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local world = vxrequire("mainThread/world")
local localPlayer = vxrequire("mainThread/localPlayer")

local hud = {}

local kMetresPerUnit = 8388608 -- the planet's radius in metres: the unit sphere is sea level

-- The line for a world name, a time-of-day fraction (0 midnight, 0.5 noon) and a position.
function hud.describe(worldName, dayFraction, pos)
	local minutes = math.floor(dayFraction * 24 * 60 + 0.5) % (24 * 60)
	local length = pos:length()
	local latitude = math.deg(math.asin(math.max(-1, math.min(1, pos.y / length))))
	local longitude = math.deg(math.atan2(pos.z, pos.x))
	return string.format("%s   %02d:%02d   %.4f, %.4f   %.1f m", worldName, math.floor(minutes / 60), minutes % 60,
		latitude, longitude, (length - 1) * kMetresPerUnit)
end

function hud:show(ui)
	self.root = ui.root
	self.line = widgets.label(ui.root, "", 18)
	widgets.place(self.line, VXPositionInnerLeft, VXPositionTop, 16, -12)
	local function refresh()
		local bridge, player = world.bridge, localPlayer.bridge
		if not bridge or not player then return end
		local pos = player.pos
		self.line.text = hud.describe(bridge.worldName, bridge:getTimeOfDayFraction(pos), pos)
	end
	self.line.update = refresh
	-- Shown as the world is first displayed, in the middle of that frame: the views' per-step
	-- updates come only after it is drawn, so the line is written now to be drawn with it.
	refresh()
end

function hud:hide()
	if self.line then self.root:removeSubview(self.line) self.line = nil end
end

return hud
