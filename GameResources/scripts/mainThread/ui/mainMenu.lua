-- mainThread/ui/mainMenu: the title and the saved worlds.
--
-- The list shows each saved world's name, seed and when it was last played, eight at a time (the
-- wheel and the focus scroll it); the selected world's planet turns beside it. A world is selected
-- by a click on its row or by the keyboard's focus (Up, Down); the pointer passing over a row only
-- highlights it. A double click on a row, or Return on it, loads it. "Load" and "Delete" (after a
-- confirmation) act on the selected world; "New world", "Join", "Settings" and "Quit" are the
-- others. A load the application refuses (a damaged world) is explained in a message; so is a
-- lost connection or a refused join (see presentConnectionLost).

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local mainMenu = {
	views = {},
	worlds = {},
	selected = nil, -- the selected WorldData
	listScreen = nil,
}

local kVisibleRows = 8

local function lastPlayedText(world)
	if world.lastPlayedTime > 0 then return os.date("%Y-%m-%d %H:%M", world.lastPlayedTime) end
	return "never"
end

function mainMenu:worldRowText(world)
	return string.format("%s   seed %s   %s", world.name, world.seed, lastPlayedText(world))
end

-- The characters a shortened name keeps at least before the seed gives way.
local kShortestName = 4

-- The first `count` UTF-8 characters of `text` with the ellipsis, or the whole text when it has
-- no more.
local function firstCharacters(text, count)
	local at, seen = 1, 0
	while at <= #text do
		local byte = text:byte(at)
		if byte < 0x80 or byte >= 0xC0 then
			if seen == count then return text:sub(1, at - 1) .. widgets.ellipsis end
			seen = seen + 1
		end
		at = at + 1
	end
	return text
end

-- A row shows the world's name, seed and when it was last played. What does not fit gives way in
-- this order: the name, down to its first few characters; then the seed, cut at its end. The date
-- always shows.
function mainMenu:showRowText(row, world)
	local label = row.label
	local width = row.view.size.x - 24
	local function measured(text)
		label.text = text
		return label.size.x
	end
	local seed = "   seed " .. world.seed
	local date = "   " .. lastPlayedText(world)
	local shortest = firstCharacters(world.name, kShortestName)
	local room = width - measured(seed .. date)
	if measured(shortest) <= room then
		label.text = widgets.fitText(label, world.name, room) .. seed .. date
	else
		label.text = shortest .. widgets.fitText(label, seed, width - measured(shortest .. date)) .. date
	end
	row.text = self:worldRowText(world)
end

function mainMenu:show(ui)
	self.ui = ui
	local title = widgets.label(ui.root, "Pelmora", 72)
	widgets.place(title, VXPositionCenter, VXPositionTop, 0, -40)
	local version = widgets.label(ui.root, "version " .. ui.controller:getVersionString(), 16, widgets.colors.dim)
	widgets.place(version, VXPositionInnerRight, VXPositionBottom, -16, 12)
	self.views = { title, version }
	self:showList()
end

function mainMenu:hide()
	if self.listScreen then self.listScreen:remove() self.listScreen = nil end
	for _, view in ipairs(self.views) do self.ui.root:removeSubview(view) end
	self.views = {}
	if self.other then self.other:remove() self.other = nil end
end

-- Replaces the list with another screen; `back` of that screen comes back here.
function mainMenu:openScreen(moduleName, ...)
	if self.listScreen then self.listScreen:remove() self.listScreen = nil end
	self.other = vxrequire(moduleName):open(self.ui, function()
		self.other = nil
		self:showList()
	end, ...)
end

function mainMenu:select(world)
	self.selected = world
	if self.list then
		local index
		for i, each in ipairs(self.worlds) do
			if each == world then index = i end
		end
		self.list:markSelected(index)
	end
	if self.globe then
		if world then
			self.globe.hidden = false
			self.globe:setSeedString(world.seed)
		else
			self.globe.hidden = true
		end
	end
	if self.loadButton then
		self.loadButton:setDisabled(world == nil)
		self.deleteButton:setDisabled(world == nil)
	end
end

function mainMenu:showList()
	local ui = self.ui
	local controller = ui.controller
	local screen = widgets.newScreen(ui.root, vec2(1000, 520), function() end)
	widgets.place(screen.panel, VXPositionCenter, VXPositionCenter, 0, -40)
	self.listScreen = screen

	self.worlds = {}
	local list = controller:getWorldList()
	for i = 1, #list do self.worlds[i] = list[i] end
	table.sort(self.worlds, function(a, b) return a.lastPlayedTime > b.lastPlayedTime end)

	local heading = widgets.label(screen.panel, #self.worlds > 0 and "Your worlds" or "No worlds yet", 22)
	widgets.place(heading, VXPositionInnerLeft, VXPositionTop, 24, -20)
	local list = widgets.list(screen, screen.panel, vec2(600, 44), 52, kVisibleRows)
	widgets.place(list.view, VXPositionInnerLeft, VXPositionTop, 24, -64)
	list:keepSelection(function(index) self:select(self.worlds[index]) end)
	self.list = list
	self.rows = {}
	for i, world in ipairs(self.worlds) do
		local row = widgets.button(screen, list.view, "", list.rowSize, function()
			self:select(world)
			self:load()
		end)
		self:showRowText(row, world)
		self.rows[i] = list:add(row)
	end

	self.globe = widgets.globe(screen.panel, vec2(200, 200))
	widgets.place(self.globe, VXPositionInnerRight, VXPositionTop, -40, -30)
	self.globe.hidden = true

	local buttons = {
		{ "Load", function() self:load() end },
		{ "New world", function() self:openScreen("mainThread/ui/newWorldScreen") end },
		{ "Delete", function() self:confirmDelete() end },
		{ "Join", function() self:openScreen("mainThread/ui/joinScreen") end },
		{ "Settings", function() self:openScreen("mainThread/ui/settingsScreen") end },
		{ "Quit", function() controller:exitToDesktop() end },
	}
	for i, entry in ipairs(buttons) do
		local button = widgets.button(screen, screen.panel, entry[1], vec2(220, 36), entry[2])
		widgets.place(button.view, VXPositionInnerRight, VXPositionBottom, -40, 20 + (#buttons - i) * 42)
		if i == 1 then self.loadButton = button elseif i == 3 then self.deleteButton = button end
	end
	-- Back from another screen the same world stays selected, its row focused.
	local keep = 1
	for i, world in ipairs(self.worlds) do
		if self.selected and world.id == self.selected.id then keep = i end
	end
	self:select(self.worlds[keep])
	if self.rows[keep] then screen:focus(self.rows[keep]) end
	if #self.worlds == 0 then screen:focus(screen.items[#screen.items - 4]) end
	ui:setFront(screen)
end

function mainMenu:load()
	local world = self.selected
	if not world then return end
	-- The loading screen turns this planet (it reads the seed as the load starts).
	self.ui.controller.appDatabase:setDataForKey(world.seed, "loadingSeed")
	local problem = self.ui.controller:loadWorld(world.id)
	if problem ~= "" then
		self.ui:showMessage("This world cannot be loaded", problem, function() self.ui:setFront(self.listScreen) end)
	end
end

function mainMenu:confirmDelete()
	local world = self.selected
	if not world then return end
	self:openScreen("mainThread/ui/confirmScreen", "Delete \"" .. world.name .. "\"?",
		"The world and everything built in it will be gone for good.", "Delete", function()
			self.ui.controller:deleteWorld(world.id)
			self.selected = nil
		end)
end

-- After a world whose load the device could not hold, or that the server would not open, was
-- dropped (called by "mainThread/controller").
function mainMenu:presentLoadFailure(text, title)
	if type(title) ~= "string" or title == "" then title = "This world cannot be loaded" end
	self.ui:showMessage(title, tostring(text), function() self.ui:setFront(self.listScreen) end)
end

-- After a lost connection or a refused join (called by "mainThread/controller").
function mainMenu:presentConnectionLost(reason, refusal)
	if type(refusal) == "table" and type(refusal.mods) == "table" and #refusal.mods > 0 then
		self:openScreen("mainThread/ui/approvalScreen", refusal)
		return
	end
	local text
	if type(refusal) == "table" and type(refusal.reason) == "string" and refusal.reason ~= "" then
		text = refusal.reason
	elseif reason == 1 then
		text = "The connection to the server was lost, or no server answered."
	else
		text = "The connection to the server was lost (code " .. tostring(reason) .. ")."
	end
	self.ui:showMessage("Disconnected", text, function() self.ui:setFront(self.listScreen) end)
end

return mainMenu
