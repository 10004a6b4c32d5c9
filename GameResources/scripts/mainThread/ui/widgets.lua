-- mainThread/ui/widgets: the few building blocks of the game's own screens.
--
-- A screen is a panel with an ordered list of focusable items (buttons and text fields). The
-- pointer focuses what it hovers and clicks it; the keyboard and a game controller move the focus
-- (up, down, Tab; left and right along a row of buttons side by side, such as a dialog's footer),
-- activate the focused item (Return, Space, the controller's select) and go back (Escape, the
-- controller's back). In a text field Space and the other printable keys type instead; Return, Tab
-- and the arrows keep their meaning. The input module hands the screen that is in front every key,
-- text and controller event.
--
-- Text is cut to its box: a button's or a row's text that is wider than the button is shortened
-- to what fits, with "..." where it was cut (the item keeps the whole text), and a text field shows
-- the end of its text, where the caret is, while it is edited. A dialog's message (widgets.message)
-- wraps inside the dialog, which grows for it up to a limit; a longer one is cut with "..." at the
-- end of its last line, the title and the buttons staying where they are.
--
-- A list (widgets.list) shows a fixed number of rows of a longer column: the wheel over it scrolls
-- it, the focus moving onto a row out of sight scrolls that row in, and a marker above and below
-- says how many rows lie there (a click on a marker scrolls a page).
--
-- A list whose selected row the buttons beside it act on (list:keepSelection, the saved worlds)
-- has a selected row apart from the focus: the pointer over a row only highlights it; a click on
-- it, or the keyboard's focus moving onto it (Up, Down), selects it, and a double click activates
-- it. Tab passes the list as one stop: it leaves the list for the item after it (Shift+Tab before
-- it) and comes into it at the selected row, so that Tab to a button keeps the selection.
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
--   local list = widgets.list(screen, screen.panel, vec2(600, 44), 52, 8)
--   widgets.place(list.view, VXPositionInnerLeft, VXPositionTop, 24, -64)
--   list:add(widgets.button(screen, list.view, "A world", list.rowSize, function() ... end))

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
	selected = shown(0.22, 0.44, 0.50),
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

-- What a shortened text shows where it was cut.
widgets.ellipsis = "..."

-- The byte positions where the UTF-8 characters of `text` start.
local function characterStarts(text)
	local starts = {}
	for i = 1, #text do
		local byte = text:byte(i)
		if byte < 0x80 or byte >= 0xC0 then starts[#starts + 1] = i end
	end
	return starts
end

-- The largest `kept` in 0 .. `most` for which `fits(kept)` holds, found by halving (`fits` holds
-- for 0, and whenever it holds for a number it holds for every smaller one).
local function mostThatFit(most, fits)
	local low, high = 0, most
	while low < high do
		local middle = math.floor((low + high + 1) / 2)
		if fits(middle) then low = middle else high = middle - 1 end
	end
	return low
end

-- Shows `text` in `label`, or as much of it as fits `width` (in the label's units, as the font
-- measures it) with the ellipsis where it is cut: its end is cut, or its start when `keepEnd` is
-- set. Characters are kept whole. Returns the text shown.
function widgets.fitText(label, text, width, keepEnd)
	label.text = text
	if text == "" or label.size.x <= width then return text end
	local starts = characterStarts(text)
	local count = #starts
	-- The text with `kept` of its characters.
	local function shortened(kept)
		if keepEnd then
			return widgets.ellipsis .. (kept > 0 and text:sub(starts[count - kept + 1]) or "")
		end
		return (kept > 0 and text:sub(1, (starts[kept + 1] or #text + 1) - 1) or "") .. widgets.ellipsis
	end
	local shown = shortened(mostThatFit(count - 1, function(kept)
		label.text = shortened(kept)
		return label.size.x <= width
	end))
	label.text = shown
	return shown
end

-- Shows `text` in `label` wrapped to `width` (the text view breaks its lines at spaces and line
-- feeds, and a word longer than a line between characters), or, when its lines are taller than
-- `height`, as much of its start as fits with the ellipsis where it is cut. Measured as the label
-- lays it out, in its units; characters are kept whole. Returns the text shown.
function widgets.fitLines(label, text, width, height)
	label.wrapWidth = width
	label.text = text
	if text == "" or label.size.y <= height then return text end
	local starts = characterStarts(text)
	-- The text's first `kept` characters, without the spaces they end in, and the ellipsis.
	local function shortened(kept)
		local start = kept > 0 and text:sub(1, (starts[kept + 1] or #text + 1) - 1) or ""
		return (start:gsub("%s+$", "")) .. widgets.ellipsis
	end
	local shown = shortened(mostThatFit(#starts - 1, function(kept)
		label.text = shortened(kept)
		return label.size.y <= height
	end))
	label.text = shown
	return shown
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

	-- `byPointer`: the pointer came over the item (it highlights; it selects no list row).
	function screen:focus(item, byPointer)
		for i, each in ipairs(self.items) do
			local focused = each == item
			if focused then self.focusIndex = i end
			each:setFocused(focused, byPointer)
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

	-- Along the row of buttons side by side that the focused item is in (item.row, left to right),
	-- passing disabled ones by; at the row's end the focus stays.
	function screen:moveAlongRow(step)
		local item = self:focused()
		local row = item and item.row
		if not row then return end
		local at = 0
		for i, each in ipairs(row) do
			if each == item then at = i end
		end
		local index = at + step
		while row[index] and row[index].disabled do index = index + step end
		if row[index] then self:focus(row[index]) end
	end

	-- Tab: like move, but a list that keeps a selection is one stop, entered at its selected row.
	function screen:tab(step)
		local count = #self.items
		local from = self:focused()
		local leaving = from and from.selectionList
		local index = self.focusIndex
		for _ = 1, count do
			index = (index - 1 + step) % count + 1
			local item = self.items[index]
			local list = item.selectionList
			if not item.disabled and (list == nil or list ~= leaving) then
				if list then item = list.rows[list.selectedIndex] or item end
				self:focus(item)
				return
			end
		end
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
		if keyCode == keys.escape then self:goBack()
		elseif keyCode == keys.tab then self:tab(modKey == 1 and -1 or 1)
		elseif keyCode == keys.up then self:move(-1)
		elseif keyCode == keys.down then self:move(1)
		elseif (keyCode == keys.left or keyCode == keys.right) and item and item.row then
			self:moveAlongRow(keyCode == keys.right and 1 or -1)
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
	screen.backdrop = backdrop
	if title then
		local heading = widgets.label(screen.panel, "", 26)
		widgets.fitText(heading, title, size.x - 48)
		widgets.place(heading, VXPositionCenter, VXPositionTop, 0, -24)
		screen.heading = heading
	end
	return screen
end

-- The room a dialog keeps around its message: at the sides, above it (below the title) and below
-- it (above the buttons at its foot, 40 high and 20 above its bottom).
local kMessageSide, kMessageGap, kFooterHeight = 30, 16, 60
-- The tallest a dialog grows for its message, and what it leaves of the screen above and below.
local kMaxDialogHeight, kDialogScreenMargin = 520, 20

-- The message of a dialog made by widgets.dialog, between its title and the buttons at its foot:
-- wrapped to the panel's width, the panel as tall as the message needs (its height as made at
-- least, kMaxDialogHeight and the screen at most); a message taller than that is cut with the
-- ellipsis (widgets.fitLines). The title and the buttons keep their places. The whole text stays
-- in screen.message; returns the label.
function widgets.message(screen, text, fontSize, color)
	local panel = screen.panel
	local width = panel.size.x
	local top = 24 + (screen.heading and screen.heading.size.y or 0) + kMessageGap
	local bottom = kFooterHeight + kMessageGap
	local tallest = math.min(kMaxDialogHeight, screen.backdrop.size.y - 2 * kDialogScreenMargin)
	text = tostring(text or "")
	local body = widgets.label(panel, "", fontSize, color)
	screen.message = text
	widgets.fitLines(body, text, width - 2 * kMessageSide, math.max(0, tallest - top - bottom))
	local height = math.max(panel.size.y, math.min(tallest, top + body.size.y + bottom))
	panel.size = vec2(width, height)
	-- Centred in the room between the title and the buttons.
	local room = height - top - bottom
	widgets.place(body, VXPositionCenter, VXPositionTop, 0, -(top + math.max(0, (room - body.size.y) / 2)))
	return body
end

-- The two buttons at the foot of a dialog, in focus order and side by side (Left and Right move
-- between them): `cancelText` on the left closes it, `actionText` on the right runs `action`.
-- Returns both items.
function widgets.footer(screen, cancelText, actionText, action, width)
	width = width or 180
	local offset = width / 2 + 20
	local cancel = widgets.button(screen, screen.panel, cancelText, vec2(width, 40), function() screen:close() end)
	widgets.place(cancel.view, VXPositionCenter, VXPositionBottom, -offset, 20)
	local act = widgets.button(screen, screen.panel, actionText, vec2(width, 40), action)
	widgets.place(act.view, VXPositionCenter, VXPositionBottom, offset, 20)
	local row = { cancel, act }
	cancel.row, act.row = row, row
	return cancel, act
end

local function box(screen, parent, size)
	local view = ColorView.new(parent)
	view.size = size
	view.color = widgets.colors.button
	view.masksEvents = true
	local item = { view = view, disabled = false }
	view.hoverStart = function() if not item.disabled then screen:focus(item, true) end end
	return item
end

-- The room between a button's text and its sides.
local kTextMargin = 12

function widgets.button(screen, parent, text, size, action)
	local item = box(screen, parent, size)
	item.text = text
	item.label = widgets.label(item.view, "", 20)
	widgets.fitText(item.label, text, size.x - 2 * kTextMargin)
	widgets.place(item.label, VXPositionCenter, VXPositionCenter)
	local colors = widgets.colors
	item.focusedNow = false
	item.selected = false
	local function paint()
		item.view.color = item.disabled and colors.disabledButton or item.focusedNow and colors.focused
			or item.selected and colors.selected or colors.button
	end
	function item:setFocused(focused)
		self.focusedNow = focused
		paint()
	end
	-- A list's selected row (list:keepSelection) is drawn apart from the others.
	function item:setSelected(selected)
		self.selected = selected
		paint()
	end
	function item:setText(newText)
		self.text = newText
		widgets.fitText(self.label, newText, size.x - 2 * kTextMargin)
	end
	-- A disabled button is darker, its text faint, and the focus passes it by.
	function item:setDisabled(disabled)
		self.disabled = disabled
		self.label.color = disabled and colors.disabled or colors.text
		paint()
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
	item.label = widgets.label(item.view, "", 20)
	widgets.place(item.label, VXPositionInnerLeft, VXPositionCenter, 10, 0)
	item.focusedNow = false
	-- While it is edited the field shows the end of its text with the caret; otherwise the start.
	local function show()
		if item.focusedNow then
			widgets.fitText(item.label, item.text .. "_", size.x - 20, true)
		else
			widgets.fitText(item.label, item.text, size.x - 20)
		end
	end
	show()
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

-- A scrolling column of rows (buttons made with `list.view` as their parent and `list.rowSize` as
-- their size, added with list:add): `visibleRows` rows of `rowSize`, one every `step` units from the
-- top of `list.view`, show at a time. The wheel over the list scrolls it a row a notch; the focus
-- moving onto a row out of sight scrolls it in; a marker above and below the rows says how many
-- lie there, and a click on it scrolls a page.
function widgets.list(screen, parent, rowSize, step, visibleRows)
	local list = { rows = {}, first = 1, rowSize = rowSize, step = step, visibleRows = visibleRows }
	list.view = View.new(parent)
	list.view.size = vec2(rowSize.x, step * (visibleRows - 1) + rowSize.y)

	local function marker(v, offset, direction)
		local label = widgets.label(list.view, "", 16, widgets.colors.dim)
		widgets.place(label, VXPositionInnerRight, v, 0, offset)
		label.masksEvents = true
		label.click = function() list:scrollTo(list.first + direction * list.visibleRows) end
		label.hidden = true
		return label
	end
	list.above = marker(VXPositionAbove, 2, -1)
	list.below = marker(VXPositionBelow, -2, 1)

	-- Places the rows first .. first + visibleRows - 1 and hides the others.
	function list:layout()
		local count = #self.rows
		for i, row in ipairs(self.rows) do
			local shown = i >= self.first and i < self.first + self.visibleRows
			row.view.hidden = not shown
			if shown then
				widgets.place(row.view, VXPositionInnerLeft, VXPositionTop, 0, -(i - self.first) * self.step)
			end
		end
		local before, after = self.first - 1, math.max(0, count - (self.first + self.visibleRows - 1))
		self.above.hidden = before == 0
		if before > 0 then self.above.text = string.format("%d more above", before) end
		self.below.hidden = after == 0
		if after > 0 then self.below.text = string.format("%d more below", after) end
	end

	-- Shows the rows from `first` on, as far as there are rows to show.
	function list:scrollTo(first)
		local last = math.max(1, #self.rows - self.visibleRows + 1)
		first = math.max(1, math.min(last, math.floor(first)))
		if first ~= self.first then
			self.first = first
			self:layout()
		end
	end

	-- Scrolls the row at `index` into sight, moving as little as needed.
	function list:reveal(index)
		if index < self.first then
			self:scrollTo(index)
		elseif index >= self.first + self.visibleRows then
			self:scrollTo(index - self.visibleRows + 1)
		end
	end

	-- A row's text stands at its left, as in a list.
	function list:add(item)
		local index = #self.rows + 1
		self.rows[index] = item
		widgets.place(item.label, VXPositionInnerLeft, VXPositionCenter, kTextMargin, 0)
		local setFocused = item.setFocused
		function item:setFocused(focused, byPointer)
			if focused then list:reveal(index) end
			setFocused(self, focused, byPointer)
			if focused and not byPointer and list.selectionChanged then list:select(index) end
		end
		if self.selectionChanged then self:selectOnClick(item, index) end
		self:layout()
		return item
	end

	-- Shows the row at `index` (nil: none) as the selected one. A click on another row before it
	-- starts no double click.
	function list:markSelected(index)
		self.selectedIndex = index
		if self.lastClick and self.lastClick.index ~= index then self.lastClick = nil end
		for i, row in ipairs(self.rows) do row:setSelected(i == index) end
	end

	-- The player selects the row at `index`: it is marked, and the list's owner is told.
	function list:select(index)
		if index == self.selectedIndex then return end
		self:markSelected(index)
		self.selectionChanged(index)
	end

	-- Makes the list keep a selected row (see the top of this file); `changed(index)` follows each
	-- selection by the player. Called before the rows are added.
	function list:keepSelection(changed)
		self.selectionChanged = changed
		-- The list's own clock, in the update steps, tells a double click from two clicks.
		self.clock, self.lastClick = 0, nil
		self.view.update = function(dt) self.clock = self.clock + dt end
	end

	-- Two clicks on one row at most this far apart are a double click.
	local kDoubleClickSeconds = 0.5

	function list:selectOnClick(item, index)
		item.selectionList = self
		item.view.click = function()
			if item.disabled then return end
			local last = self.lastClick
			local double = last ~= nil and last.index == index and self.clock - last.time <= kDoubleClickSeconds
			self.lastClick = not double and { index = index, time = self.clock } or nil
			screen:focus(item)
			if double then item:activate() end
		end
	end

	-- The wheel's first amount is the vertical one, its second 1 when the system flips it; a turn
	-- away from the player (up) shows the rows above.
	list.view.mouseWheel = function(_, amounts)
		local amount = amounts.x
		if amounts.y == 1 then amount = -amount end
		if amount ~= 0 then list:scrollTo(list.first - amount) end
	end
	return list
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
