-- mainThread/ui/interface: what the player sees and how input reaches it.
--
-- "mainThread/controller" starts it after every (re)build of the main-thread environment and
-- hands it every game-state change. It shows the main menu without a world, the loading screen
-- while a world loads and the in-world interface once it is displayed, and routes the input:
-- the pointer to the view tree (through the controller's pointer functions), keys, text and the
-- game controller's actions to the screen in front, and what the screen does not use to the
-- in-world controls.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local eventManager = vxrequire("mainThread/eventManager")
local widgets = vxrequire("mainThread/ui/widgets")

-- The room the widest and tallest screens need: the saved worlds' list with its title above.
local kLayoutWidth, kLayoutHeight = 1100, 740

local interface = {
	controller = nil, -- the application object
	root = nil,       -- the root view
	front = nil,      -- the screen in front, receiving keys and text
	gameState = 0,
	parts = {},       -- the modules shown for the current state
	startedLoading = false, -- started in GameStateLoading: the environment was built for a world's load
}

-- A screen that comes in front again takes up text entry as its focus needs it.
function interface:setFront(screen)
	self.front = screen
	if screen and screen.updateTextEntry then screen:updateTextEntry() end
end

-- ---- Input ----

local listener = {}

function listener:keyChanged(isDown, keyCode, modKey, isRepeat)
	local front = interface.front
	return front ~= nil and front:keyChanged(isDown, keyCode, modKey, isRepeat) or false
end

function listener:textEntry(text)
	local front = interface.front
	return front ~= nil and front:textEntry(text) or false
end

function listener:mouseMoved(position)
	if interface.controller then interface.controller:mouseMovedInput(position, false) end
	return false
end

function listener:mouseDown(position, button)
	return interface.controller ~= nil and interface.controller:mouseDownInput(position, button) or false
end

function listener:mouseUp(position, button)
	return interface.controller ~= nil and interface.controller:mouseUpInput(position, button) or false
end

function listener:mouseWheel(amounts)
	return interface.controller ~= nil and interface.controller:mouseWheelInput(vec2(0, 0), amounts) or false
end

-- The game controller: the "menu" set moves the focus of the screen in front; the "game" set is
-- the in-world controls' (they add their actions through addGameAction).
local gameActions = { digital = {}, analog = {} }

function interface:addGameAction(kind, name, func) gameActions[kind][name] = func end

local function frontKey(keyCode)
	return function(pressed)
		if pressed and interface.front then interface.front:keyChanged(true, keyCode, 0, false) end
	end
end

local function controllerMapping()
	local k = widgets.keys
	return {
		[0] = {
			setName = "menu",
			digital = {
				select = frontKey(k.enter), back = frontKey(k.escape), menuUp = frontKey(k.up),
				menuDown = frontKey(k.down), menuLeft = frontKey(k.left), menuRight = frontKey(k.right),
				pause = frontKey(k.escape),
			},
			analog = {},
		},
		[1] = { setName = "game", digital = gameActions.digital, analog = gameActions.analog },
	}
end

-- A dialog with a title, a text and one button; `done` runs when it is dismissed. The text wraps
-- inside the dialog, which grows for it up to a limit; beyond that it is cut (widgets.message).
function interface:showMessage(title, text, done)
	local screen
	screen = widgets.dialog(self, vec2(760, 260), title, function()
		if self.front == screen then self.front = nil end
		if done then done() end
	end)
	widgets.message(screen, text, 18, widgets.colors.warning)
	local ok = widgets.button(screen, screen.panel, "OK", vec2(160, 40), function() screen:close() end)
	widgets.place(ok.view, VXPositionCenter, VXPositionBottom, 0, 20)
	self:setFront(screen)
	return screen
end

local function clearParts(self)
	for _, part in ipairs(self.parts) do
		if part.hide then part:hide() end
	end
	self.parts = {}
end

function interface:showForState(state)
	self.gameState = state
	clearParts(self)
	self.front = nil
	gameActions = { digital = {}, analog = {} }
	local names
	if state == GameStateMainMenu then
		names = { "mainThread/ui/mainMenu" }
	elseif state == GameStateLoading then
		names = { "mainThread/ui/loadingScreen" }
	else
		names = { "mainThread/ui/hud", "mainThread/ui/pauseMenu", "mainThread/playerControls" }
	end
	for _, name in ipairs(names) do
		local part = vxrequire(name)
		part:show(self)
		self.parts[#self.parts + 1] = part
	end
	if eventManager.bridge then
		-- The parts shown have added their in-world actions by now.
		eventManager.bridge:setControllerMapping(controllerMapping())
		eventManager.bridge:setControllerActionSetIndex(state == GameStateLoadedRunning and 1 or 0)
	end
end

function interface:start(controller)
	self.controller = controller
	self.root = controller.mainView
	-- One unit of the interface is one render pixel: the root stands where the projection of the
	-- vertical field of view maps its height onto the render target's. The screens need about
	-- kLayoutWidth x kLayoutHeight units; a smaller target shows them scaled down to fit, the root
	-- as many units larger as it is scaled down, so that it still covers the target.
	local width, height = self.root.size.x, self.root.size.y
	local scale = math.min(1, width / kLayoutWidth, height / kLayoutHeight)
	if scale < 1 then
		self.root.scale = scale
		self.root.size = vec2(width / scale, height / scale)
	end
	self.root.windowZOffset = -(height / 2) / math.tan(controller.fovY / 2)
	self.parts = {}
	self.front = nil
	self.startedLoading = controller:getGameState() == GameStateLoading
	eventManager:addListener(listener)
	self:showForState(controller:getGameState())
end

return interface
