-- mainThread/ui/pauseMenu: Escape (or the controller's start button) in a world.
--
-- "Resume", "Allow local-network players" (a toggle), "Save and return to the menu" (leaving the
-- world saves a local world) and "Quit to the desktop". While it is open the pointer is shown and
-- the in-world controls rest; Escape again resumes.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")
local eventManager = vxrequire("mainThread/eventManager")

local pauseMenu = { isOpen = false }

-- The panel's height, and its buttons: height, the first one's top below the panel's top, and the
-- step from one to the next.
local kPanelHeight, kButtonHeight, kFirstButtonTop, kButtonStep = 330, 44, 80, 56

function pauseMenu:open()
	if self.isOpen then return end
	local ui, controller = self.ui, self.ui.controller
	self.isOpen = true
	if eventManager.bridge then
		eventManager.bridge.mouseHidden = false
		eventManager.bridge:setControllerActionSetIndex(0)
	end
	local screen = widgets.newScreen(ui.root, vec2(460, kPanelHeight), function() self:close() end)
	self.screen = screen
	-- The pointer comes back at the centre of the screen, and what it is over takes the focus:
	-- the panel stands so that the centre falls on the first button, "Resume", and Escape and
	-- Return go back to the game.
	local resumeBelowCentre = kFirstButtonTop + kButtonHeight / 2 - kPanelHeight / 2
	widgets.place(screen.panel, VXPositionCenter, VXPositionCenter, 0, resumeBelowCentre)
	widgets.place(widgets.label(screen.panel, "Paused", 28), VXPositionCenter, VXPositionTop, 0, -22)
	local lanAllowed = controller.appDatabase:dataForKey("allowLanConnections") == true
	local function lanText() return "Local-network players: " .. (lanAllowed and "allowed" or "not allowed") end
	local entries = {
		{ "Resume", function() self:close() end },
		{ lanText(), function(button)
			lanAllowed = not lanAllowed
			controller:setAllowLanConnections(lanAllowed)
			controller.appDatabase:setDataForKey(lanAllowed, "allowLanConnections")
			button:setText(lanText())
		end },
		{ "Save and return to the menu", function() controller:exitToMenu() end },
		{ "Quit to the desktop", function() controller:exitToDesktop() end },
	}
	for i, entry in ipairs(entries) do
		local button = widgets.button(screen, screen.panel, entry[1], vec2(380, kButtonHeight), entry[2])
		widgets.place(button.view, VXPositionCenter, VXPositionTop, 0, -kFirstButtonTop - (i - 1) * kButtonStep)
	end
	ui:setFront(screen)
	if self.opened then self.opened() end
end

function pauseMenu:close()
	if not self.isOpen then return end
	self.isOpen = false
	self.screen:remove()
	self.screen = nil
	self.ui:setFront(self.gameKeys)
	if eventManager.bridge then eventManager.bridge:setControllerActionSetIndex(1) end
	if self.resumed then self.resumed() end
end

function pauseMenu:show(ui)
	self.ui = ui
	self.isOpen = false
	-- In play, the front is this small key handler: Escape pauses.
	self.gameKeys = {
		keyChanged = function(_, isDown, keyCode)
			if isDown and keyCode == widgets.keys.escape then pauseMenu:open() return true end
			return false
		end,
		textEntry = function() return false end,
	}
	ui:setFront(self.gameKeys)
	-- The player's choice holds for every world they host until they change it.
	ui.controller:setAllowLanConnections(ui.controller.appDatabase:dataForKey("allowLanConnections") == true)
	ui:addGameAction("digital", "pause", function(pressed) if pressed then pauseMenu:open() end end)
end

function pauseMenu:hide()
	if self.screen then self.screen:remove() self.screen = nil end
	self.isOpen = false
end

return pauseMenu
