-- mainThread/ui/widgets: the few building blocks of the game's own screens.
--
-- A screen is a panel with an ordered list of focusable items (buttons and text fields). The
-- pointer focuses what it hovers and clicks it; the keyboard and a game controller move the focus
-- (up, down, Tab), activate the focused item (Return, Space, the controller's select) and go back
-- (Escape, the controller's back). In a text field Space and the other printable keys type instead;
-- Return, Tab and the arrows keep their meaning. The input module hands the screen that is in front
-- every key, text and controller event.
--
-- Text entry (the platform's text input) runs exactly while the focus of a screen rests on a text
-- field: the screen starts it when its focus lands on a field, stops it when the focus moves to
-- anything else, and stops it when the screen is removed with a field focused.
--
-- A dialog (widgets.dialog) stands over the whole interface: an opaque panel on a backdrop that
-- dims everything behind it evenly and keeps the pointer from it.
--
--   local widgets = vxrequire("mainThread/ui/widgets")
--   local screen = widgets.newScreen(parentView, vec2(600, 400), function() ... end) -- back action
--   widgets.button(screen, screen.panel, "Load", vec2(200, 40), function() ... end)
--   local name = widgets.field(screen, screen.panel, "Name", "My world", vec2(300, 36))
--   name.text -- what the player typed

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = {}

widgets.fontName = "DejaVuSans"

-- The interface is drawn into the frame's floating-point target like the world, and the frame's
-- last pass maps each channel v to (v / (1 + v)) ^ (1 / 2.2) on the screen. shown(r, g, b, a)
-- gives the value that comes out as the screen colour (r, g, b): above the screen's 0.73 the
-- value passes 1, where the bloom starts, so the brightest text stays a little below white.
local kBrightest = 0.9
function widgets.shown(r, g, b, a)
	local function value(c)
		local m = math.min(math.max(c, 0), kBrightest) ^ 2.2
		return m / (1 - m)
	end
	return vec4(value(r), value(g), value(b), a or 1)
end
local shown = widgets.shown

widgets.colors = {
	panel = shown(0.10, 0.13, 0.20, 0.92),
	dialogPanel = shown(0.10, 0.13, 0.20),
	backdrop = vec4(0, 0, 0, 0.75),
	button = shown(0.22, 0.30, 0.45),
	focused = shown(0.33, 0.52, 0.80),
	disabledButton = shown(0.15, 0.18, 0.24),
	field = shown(0.05, 0.06, 0.10),
	text = shown(0.9, 0.9, 0.9),
	dim = shown(0.62, 0.66, 0.74),
	disabled = shown(0.38, 0.40, 0.45),
	warning = shown(0.9, 0.66, 0.30),
}

local keys = {
	escape = 27, enter = 13, keypadEnter = 0x40000058, space = 32, backspace = 8, tab = 9,
	up = 0x40000052, down = 0x40000051, left = 0x40000050, right = 0x4000004F,
}
widgets.keys = keys

function widgets.label(parent, text, size, color)
	local label = TextView.new(parent)
	label.font = Font(widgets.fontName, size or 20)
	label.color = color or widgets.colors.text
	label.text = text
	return label
end

-- The planet preview of the seed `seed` (none yet when nil). Its slide-in, fades and turning run in
-- the update steps, which go down only the branches of views that have an update callback: the
-- globe has one of its own, so that it moves wherever it is placed.
function widgets.globe(parent, size, seed)
	local globe = GlobeView.new(parent)
	globe.size = size
	globe.update = function() end
	if seed then globe:setSeedString(seed) end
	return globe
end

function widgets.place(view, h, v, x, y)
	view.relativePosition = ViewPosition(h, v)
	view.baseOffset = vec3(x or 0, y or 0, 0)
end

local function setTextEntry(on)
	local eventManager = vxrequire("mainThread/eventManager")
	if eventManager.bridge then
		if on then eventManager.bridge:startTextEntry() else eventManager.bridge:stopTextEntry() end
	end
end

-- The keys a text field types with: Space and the other keys of printable characters (SDL's key
-- codes of characters are the characters themselves; the other keys have bit 30 set).
local function typesText(keyCode)
	return keyCode >= 32 and keyCode ~= 127 and keyCode < 0x40000000
end

-- A screen: a panel centred in `parent`, and the focus order of its items.
function widgets.newScreen(parent, size, back)
	local screen = { items = {}, focusIndex = 0, back = back }
	screen.panel = ColorView.new(parent)
	screen.panel.size = size
	screen.panel.color = widgets.colors.panel
	screen.panel.masksEvents = true

	function screen:add(item)
		self.items[#self.items + 1] = item
		if self.focusIndex == 0 then self:focus(item) end
		return item
	end

	function screen:focus(item)
		for i, each in ipairs(self.items) do
			local focused = each == item
			if focused then self.focusIndex = i end
			each:setFocused(focused)
		end
		self:updateTextEntry()
	end

	-- Starts or stops text entry for what has the focus now (also when the screen comes in front
	-- again, its focus unchanged).
	function screen:updateTextEntry()
		local item = self:focused()
		setTextEntry(self.panel ~= nil and item ~= nil and item.takesText == true)
	end

	function screen:move(step)
		local count = #self.items
		if count == 0 then return end
		local index = self.focusIndex
		for _ = 1, count do
			index = (index - 1 + step) % count + 1
			if not self.items[index].disabled then break end
		end
		self:focus(self.items[index])
	end

	function screen:focused() return self.items[self.focusIndex] end

	function screen:activate()
		local item = self:focused()
		if item and not item.disabled and item.activate then item:activate() end
	end

	function screen:goBack()
		if self.back then self.back() end
	end

	-- Keys; true when the screen used the key.
	function screen:keyChanged(isDown, keyCode, modKey)
		if not isDown then return false end
		local item = self:focused()
		if item and item.keyChanged and item:keyChanged(keyCode) then return true end
		local backTab = keyCode == keys.tab and modKey == 1
		if keyCode == keys.escape then self:goBack()
		elseif keyCode == keys.up or backTab then self:move(-1)
		elseif keyCode == keys.down or keyCode == keys.tab then self:move(1)
		elseif keyCode == keys.enter or keyCode == keys.keypadEnter or keyCode == keys.space then self:activate()
		else return false end
		return true
	end

	function screen:textEntry(text)
		local item = self:focused()
		if item and item.textEntry then item:textEntry(text) return true end
		return false
	end

	function screen:remove()
		if self.panel then
			parent:removeSubview(self.panel)
			self.panel = nil
			local item = self:focused()
			if item and item.takesText then setTextEntry(false) end
		end
	end

	return screen
end

-- A screen opened over another one, with its title at the top: an opaque panel centred on a
-- backdrop that covers the root, dims what is behind evenly and takes the pointer's events, so that
-- nothing behind is hovered or clicked. Escape, its cancel button and `screen:close()` remove it
-- and call `back`.
function widgets.dialog(ui, size, title, back)
	local backdrop = ColorView.new(ui.root)
	backdrop.size = ui.root.size
	backdrop.color = widgets.colors.backdrop
	backdrop.masksEvents = true
	widgets.place(backdrop, VXPositionCenter, VXPositionCenter)
	local screen
	screen = widgets.newScreen(backdrop, size, function() screen:close() end)
	screen.panel.color = widgets.colors.dialogPanel
	local removePanel = screen.remove
	function screen:remove()
		if not self.panel then return end
		removePanel(self)
		ui.root:removeSubview(backdrop)
	end
	function screen:close()
		self:remove()
		back()
	end
	if title then widgets.place(widgets.label(screen.panel, title, 26), VXPositionCenter, VXPositionTop, 0, -24) end
	return screen
end

-- The two buttons at the foot of a dialog, in focus order: `cancelText` on the left closes it,
-- `actionText` on the right runs `action`. Returns both items.
function widgets.footer(screen, cancelText, actionText, action, width)
	width = width or 180
	local offset = width / 2 + 20
	local cancel = widgets.button(screen, screen.panel, cancelText, vec2(width, 40), function() screen:close() end)
	widgets.place(cancel.view, VXPositionCenter, VXPositionBottom, -offset, 20)
	local act = widgets.button(screen, screen.panel, actionText, vec2(width, 40), action)
	widgets.place(act.view, VXPositionCenter, VXPositionBottom, offset, 20)
	return cancel, act
end

local function box(screen, parent, size)
	local view = ColorView.new(parent)
	view.size = size
	view.color = widgets.colors.button
	view.masksEvents = true
	local item = { view = view, disabled = false }
	view.hoverStart = function() if not item.disabled then screen:focus(item) end end
	return item
end

function widgets.button(screen, parent, text, size, action)
	local item = box(screen, parent, size)
	item.label = widgets.label(item.view, text, 20)
	widgets.place(item.label, VXPositionCenter, VXPositionCenter)
	local colors = widgets.colors
	function item:setFocused(focused)
		self.view.color = self.disabled and colors.disabledButton or focused and colors.focused or colors.button
	end
	function item:setText(newText) self.label.text = newText end
	-- A disabled button is darker, its text faint, and the focus passes it by.
	function item:setDisabled(disabled)
		self.disabled = disabled
		self.label.color = disabled and colors.disabled or colors.text
		self:setFocused(screen:focused() == self)
	end
	function item:activate() action(self) end
	item.view.click = function() if not item.disabled then item:activate() end end
	return screen:add(item)
end

-- A one-line text field with its caption to the left. Text entry runs while it has the focus.
function widgets.field(screen, parent, caption, text, size, maxLength)
	local item = box(screen, parent, size)
	item.takesText = true
	item.view.color = widgets.colors.field
	item.text = text or ""
	item.maxLength = maxLength or 64
	item.caption = widgets.label(item.view, caption, 18, widgets.colors.dim)
	widgets.place(item.caption, VXPositionOuterLeft, VXPositionCenter, -12, 0)
	item.label = widgets.label(item.view, item.text, 20)
	widgets.place(item.label, VXPositionInnerLeft, VXPositionCenter, 10, 0)
	item.focusedNow = false
	local function show()
		item.label.text = item.text .. (item.focusedNow and "_" or "")
	end
	function item:setFocused(focused)
		self.focusedNow = focused
		self.view.color = focused and widgets.colors.button or widgets.colors.field
		show()
	end
	function item:setText(newText) self.text = newText show() end
	function item:textEntry(typed)
		local room = self.maxLength - #self.text
		if room > 0 then self.text = self.text .. typed:gsub("[%c]", ""):sub(1, room) end
		show()
		if self.changed then self.changed(self.text) end
	end
	function item:keyChanged(keyCode)
		if keyCode == keys.backspace and #self.text > 0 then
			-- Drop the last UTF-8 character whole.
			local cut = #self.text
			while cut > 1 and self.text:byte(cut) >= 0x80 and self.text:byte(cut) < 0xC0 do cut = cut - 1 end
			self.text = self.text:sub(1, cut - 1)
			show()
			if self.changed then self.changed(self.text) end
			return true
		end
		-- What these keys type arrives as text; the screen does not act on them.
		return typesText(keyCode)
	end
	function item:activate() screen:move(1) end
	item.view.click = function() screen:focus(item) end
	return screen:add(item)
end

-- A row of choices that Left and Right (or a click) step through; `changed(index)` follows each step.
function widgets.choice(screen, parent, caption, options, index, size, changed)
	local item = widgets.button(screen, parent, "", size, function(self) self:step(1) end)
	item.options, item.index = options, index
	item.caption = widgets.label(item.view, caption, 18, widgets.colors.dim)
	widgets.place(item.caption, VXPositionOuterLeft, VXPositionCenter, -12, 0)
	local function show() item:setText("< " .. tostring(item.options[item.index] or "") .. " >") end
	function item:step(delta)
		if #self.options == 0 then return end
		self.index = (self.index - 1 + delta) % #self.options + 1
		show()
		changed(self.index)
	end
	function item:keyChanged(keyCode)
		if keyCode == keys.left then self:step(-1) return true end
		if keyCode == keys.right then self:step(1) return true end
		return false
	end
	show()
	return item
end

return widgets
