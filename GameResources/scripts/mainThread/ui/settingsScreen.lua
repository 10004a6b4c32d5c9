-- mainThread/ui/settingsScreen: window mode and resolution, volume and field of view.
--
-- The window mode and resolution apply with "Apply" and are saved by the application in
-- "gameConfig.xml", as is the field of view (applied from the next environment on). The volume
-- applies at once and is kept in the application database (key "overallVolume"), which
-- "mainThread/controller" reads at every start.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local audio = vxrequire("mainThread/audio")

local settingsScreen = {}

local windowModes = { "Windowed", "Borderless", "Fullscreen" }

function settingsScreen:open(ui, back)
	local controller = ui.controller
	local screen = widgets.dialog(ui, vec2(760, 420), "Settings", back)

	local current = controller:getCurrentScreenResolutionIndexAndMode()
	local resolutions, names = controller:getSupportedScreenResolutionList(), {}
	for i = 1, #resolutions do
		local entry = resolutions[i]
		names[i] = string.format("%d x %d%s", entry.x, entry.y, entry.type == "standard" and "" or " (" .. entry.type .. ")")
	end
	local chosenMode, chosenResolution = current.windowMode, current.screenResolutionIndex
	local function row(item, index)
		widgets.place(item.view, VXPositionCenter, VXPositionTop, 90, -80 - (index - 1) * 52)
	end
	row(widgets.choice(screen, screen.panel, "Window", windowModes, chosenMode, vec2(360, 40),
		function(index) chosenMode = index end), 1)
	row(widgets.choice(screen, screen.panel, "Resolution", names, chosenResolution, vec2(360, 40),
		function(index) chosenResolution = index end), 2)

	local volumes = {}
	for i = 0, 10 do volumes[i + 1] = tostring(i * 10) .. " %" end
	local volume = audio.bridge and audio.bridge.overallVolume or 1
	row(widgets.choice(screen, screen.panel, "Volume", volumes, math.floor(volume * 10 + 0.5) + 1, vec2(360, 40),
		function(index)
			local value = (index - 1) / 10
			if audio.bridge then audio.bridge.overallVolume = value end
			controller.appDatabase:setDataForKey(value, "overallVolume")
		end), 3)

	local fovs, fovIndex = {}, 1
	local degrees = controller.fovY * 180 / math.pi
	for i = 0, 12 do
		fovs[i + 1] = tostring(50 + i * 5) .. " degrees"
		if math.abs(50 + i * 5 - degrees) < math.abs(50 + (fovIndex - 1) * 5 - degrees) then fovIndex = i + 1 end
	end
	row(widgets.choice(screen, screen.panel, "Field of view", fovs, fovIndex, vec2(360, 40),
		function(index) controller.fovY = (50 + (index - 1) * 5) * math.pi / 180 end), 4)

	widgets.footer(screen, "Back", "Apply display", function()
		controller:selectScreenResolutionAndWindowMode(chosenResolution, chosenMode)
	end, 200)
	ui:setFront(screen)
	return screen
end

return settingsScreen
