-- mainThread/ui/loadingScreen: the world's load as "mainThread/loadState" reports it.
--
-- The stage's name above a bar: the bar fills by stage (and by file while a joined world's files
-- download), and a bright segment runs along it every frame, so a stage that takes long still
-- shows that the program is alive. The planet being loaded turns above (the seed the menu kept in
-- the application database; none when joining another player's world) while the world is made
-- and prepared. Once the scripts start again for the world's own load (in GameStateLoading), the
-- world's targets and textures are made beside the interface: a planet preview (its texture's
-- images and staging buffers, some hundreds of MB of device memory) is not made then, so that a
-- world at a large resolution still fits beside what the interface holds.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local loadState = vxrequire("mainThread/loadState")

local loadingScreen = {}

local kBarWidth = 600

-- The stage's text and how far the load is, from 0 to 1.
function loadingScreen.describe(state, details)
	if state == "connectingToServer" then return "Connecting to the server", 0.1 end
	if state == "connectedToServer" then return "Connected; receiving the world", 0.25 end
	if state == "downloading" then
		local index, total = tonumber(details[2]) or 0, tonumber(details[3]) or 0
		local share = total > 0 and math.min(1, (index + 1) / total) or 0
		return string.format("Downloading %s (%d of %d)", tostring(details[1]), index + 1, total), 0.25 + 0.5 * share
	end
	if state == "gotWelcomeMessage" then return tostring(details[1] or "Welcome"), 0.95 end
	return "Preparing the world", 0.05
end

function loadingScreen:show(ui)
	local root = ui.root
	self.root = root
	self.views = {}
	local seed = ui.controller.appDatabase:dataForKey("loadingSeed")
	if type(seed) == "string" and seed ~= "" and loadState.state ~= "connectingToServer" and not ui.startedLoading then
		local globe = widgets.globe(root, vec2(360, 360), seed)
		widgets.place(globe, VXPositionCenter, VXPositionCenter, 0, 80)
		self.views[#self.views + 1] = globe
	end
	local stage = widgets.label(root, "", 24)
	widgets.place(stage, VXPositionCenter, VXPositionCenter, 0, -160)
	local track = ColorView.new(root)
	track.size = vec2(kBarWidth, 14)
	track.color = widgets.shown(0.18, 0.21, 0.28)
	widgets.place(track, VXPositionCenter, VXPositionCenter, 0, -200)
	local fill = ColorView.new(track)
	fill.color = widgets.shown(0.33, 0.55, 0.85)
	local runner = ColorView.new(track)
	runner.size = vec2(60, 14)
	runner.color = widgets.shown(0.8, 0.88, 0.9, 0.8)
	self.views[#self.views + 1] = stage
	self.views[#self.views + 1] = track
	self.stage, self.fill, self.runner = stage, fill, runner
	self.phase = 0

	local function refresh(state, details)
		local text, fraction = loadingScreen.describe(state, details or {})
		self.fraction = fraction
		stage.text = text
		fill.size = vec2(math.max(1, kBarWidth * fraction), 14)
		widgets.place(fill, VXPositionInnerLeft, VXPositionCenter)
	end
	refresh(loadState.state, loadState.details)
	loadState.listener = refresh
	track.update = function(dt)
		self.phase = (self.phase + dt * 0.6) % 1
		widgets.place(runner, VXPositionInnerLeft, VXPositionCenter, self.phase * (kBarWidth - 60), 0)
	end
end

function loadingScreen:hide()
	loadState.listener = nil
	for _, view in ipairs(self.views or {}) do self.root:removeSubview(view) end
	self.views = {}
end

return loadingScreen
