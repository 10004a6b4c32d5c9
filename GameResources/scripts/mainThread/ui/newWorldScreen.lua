-- mainThread/ui/newWorldScreen: name, seed and world mods of a new world, with the planet the
-- seed makes turning beside them (the globe follows every keystroke and mod toggle).

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local modManager = vxrequire("common/modManager")
local modUtility = vxrequire("common/modUtility")

local newWorldScreen = {}

-- The world mods this player has installed: {name, version, dirName}, sorted by folder name.
local function availableMods()
	local mods = {}
	for _, folder in ipairs(modManager.appSearchFolders or {}) do
		for _, entry in ipairs(modUtility:getModInfos(folder)) do
			local info = entry.info or {}
			mods[#mods + 1] = { dirName = entry.name, name = info.name or entry.name, version = info.version or "" }
		end
	end
	return mods
end

local function randomSeed()
	return tostring(math.floor(os.time() % 100000) * 7919 % 1000003)
end

function newWorldScreen:open(ui, back)
	local controller = ui.controller
	local mods = availableMods()
	local enabled = {}
	local screen = widgets.dialog(ui, vec2(1000, 420 + math.max(0, #mods - 2) * 40), nil, back)
	widgets.place(screen.panel, VXPositionCenter, VXPositionCenter, 0, -40)
	widgets.place(widgets.label(screen.panel, "New world", 26), VXPositionInnerLeft, VXPositionTop, 30, -24)
	local globe = widgets.globe(screen.panel, vec2(300, 300))
	widgets.place(globe, VXPositionInnerRight, VXPositionTop, -40, -40)

	local name = widgets.field(screen, screen.panel, "Name", "New World", vec2(380, 36), 64)
	widgets.place(name.view, VXPositionInnerLeft, VXPositionTop, 150, -80)
	local seed = widgets.field(screen, screen.panel, "Seed", randomSeed(), vec2(380, 36), 64)
	widgets.place(seed.view, VXPositionInnerLeft, VXPositionTop, 150, -130)
	globe:setSeedString(seed.text)
	seed.changed = function(text) globe:setSeedString(text) end

	local modsHeading = widgets.label(screen.panel, #mods > 0 and "World mods" or "No world mods installed", 18,
		widgets.colors.dim)
	widgets.place(modsHeading, VXPositionInnerLeft, VXPositionTop, 30, -190)
	for i, mod in ipairs(mods) do
		local toggle = widgets.button(screen, screen.panel, "", vec2(500, 34), function(self)
			enabled[mod.dirName] = not enabled[mod.dirName] or nil
			self:setText((enabled[mod.dirName] and "[x] " or "[  ] ") .. mod.name .. "  " .. mod.version)
			globe:setEnabledWorldMods(enabled)
		end)
		toggle:setText("[  ] " .. mod.name .. "  " .. mod.version)
		widgets.place(toggle.view, VXPositionInnerLeft, VXPositionTop, 30, -220 - (i - 1) * 40)
	end

	widgets.footer(screen, "Back", "Create", function()
		local worldName = name.text:match("^%s*(.-)%s*$")
		if worldName == "" then worldName = "New World" end
		local modList = {}
		for dirName in pairs(enabled) do modList[#modList + 1] = dirName end
		controller.appDatabase:setDataForKey(seed.text, "loadingSeed")
		controller:newWorld(worldName, seed.text, nil, #modList > 0 and modList or nil)
	end)
	ui:setFront(screen)
	return screen
end

return newWorldScreen
