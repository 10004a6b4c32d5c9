-- mainThread/ui/newWorldScreen: name, seed and world mods of a new world, with the planet the
-- seed makes turning beside them (the globe follows every keystroke and mod toggle).
--
-- The mods offered are those a new world can use: the folders with a "modInfo.txt" where this
-- environment looks for mods (the save folder's "mods/" first), then the storefront's installed
-- items. A folder name found twice is offered once, as the mod manager finds it: the first one.
-- Each shows its name (the folder name when it has none), its version and, when the name is not
-- the folder's, the folder or store item it comes from. The list scrolls inside the dialog, so
-- that the dialog keeps its size and its buttons whatever the number of mods.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local modManager = vxrequire("common/modManager")
local modUtility = vxrequire("common/modUtility")

local newWorldScreen = {}

local kVisibleMods = 6

-- The last component of a folder path.
local function folderName(path)
	return path:match("([^/\\]+)[/\\]*$") or path
end


-- The world mods this player can choose: {dirName, name, version, source}, the search folders'
-- (each sorted by folder name) before the store's items.
function newWorldScreen.availableMods()
	local mods, seen = {}, {}
	local function offer(dirName, info, source)
		if not info or seen[dirName] or not modManager.isOneComponent(dirName) then return end
		seen[dirName] = true
		local name = type(info.name) == "string" and info.name:match("^%s*(.-)%s*$") or ""
		if name == "" then name = dirName end
		local version = type(info.version) == "string" and info.version or ""
		mods[#mods + 1] = { dirName = dirName, name = name, version = version, source = source }
	end
	for _, folder in ipairs(modManager.appSearchFolders or {}) do
		for _, entry in ipairs(modUtility:getModInfos(folder)) do
			offer(entry.name, entry.info, entry.name)
		end
	end
	for _, folder in ipairs(modManager.workshopFolders or {}) do
		if type(folder) == "string" then
			local dirName = folderName(folder)
			offer(dirName, modManager.readModInfo(folder), "store item " .. dirName)
		end
	end
	return mods
end

-- A mod's line in the list.
function newWorldScreen.modText(mod, enabled)
	local text = (enabled and "[x] " or "[  ] ") .. mod.name
	if mod.version ~= "" then text = text .. "  " .. mod.version end
	if mod.source ~= mod.name then text = text .. "   (" .. mod.source .. ")" end
	return text
end

local function randomSeed()
	return tostring(math.floor(os.time() % 100000) * 7919 % 1000003)
end

function newWorldScreen:open(ui, back)
	local controller = ui.controller
	local mods = newWorldScreen.availableMods()
	local enabled = {}
	local screen = widgets.dialog(ui, vec2(1000, 560), nil, back)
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
	if #mods > 0 then
		local note = widgets.label(screen.panel, "(they run no scripts)", 14, widgets.colors.dim)
		note.relativeView = modsHeading
		note.relativePosition = ViewPosition(VXPositionOuterRight, VXPositionCenter)
		note.baseOffset = vec3(10, 0, 0)
	end
	local list = widgets.list(screen, screen.panel, vec2(500, 34), 40, kVisibleMods)
	widgets.place(list.view, VXPositionInnerLeft, VXPositionTop, 30, -220)
	for _, mod in ipairs(mods) do
		list:add(widgets.button(screen, list.view, newWorldScreen.modText(mod, false), list.rowSize, function(self)
			enabled[mod.dirName] = not enabled[mod.dirName] or nil
			self:setText(newWorldScreen.modText(mod, enabled[mod.dirName]))
			globe:setEnabledWorldMods(enabled)
		end))
	end

	widgets.footer(screen, "Back", "Create", function()
		local worldName = name.text:match("^%s*(.-)%s*$")
		if worldName == "" then worldName = "New World" end
		local modList = {}
		for dirName in pairs(enabled) do modList[#modList + 1] = dirName end
		controller.appDatabase:setDataForKey(seed.text, "loadingSeed")
		newWorldScreen.create(ui, worldName, seed.text, #modList > 0 and modList or nil, function() ui:setFront(screen) end)
	end)
	ui:setFront(screen)
	return screen
end

-- Asks for the world; a refusal (a chosen mod that cannot be had) is shown, and `back` brings the
-- player back to the screen to choose again.
function newWorldScreen.create(ui, worldName, seedText, modList, back)
	local problem = ui.controller:newWorld(worldName, seedText, nil, modList)
	if problem and problem ~= "" then
		ui:showMessage("This world cannot be created", problem, back)
	end
end

return newWorldScreen
