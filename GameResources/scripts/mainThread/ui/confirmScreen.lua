-- mainThread/ui/confirmScreen: a question with a confirming and a cancelling button.
-- open(ui, back, title, text, confirmText, confirmed): "Cancel" (the focus at first) and Escape
-- go back without acting; the confirming button runs `confirmed`, then goes back.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local confirmScreen = {}

function confirmScreen:open(ui, back, title, text, confirmText, confirmed)
	local screen
	local function close()
		screen:remove()
		back()
	end
	screen = widgets.newScreen(ui.root, vec2(720, 240), close)
	widgets.place(widgets.label(screen.panel, title, 26), VXPositionCenter, VXPositionTop, 0, -24)
	local body = widgets.label(screen.panel, text, 18, widgets.colors.dim)
	widgets.place(body, VXPositionCenter, VXPositionCenter, 0, 10)
	local cancel = widgets.button(screen, screen.panel, "Cancel", vec2(180, 40), close)
	widgets.place(cancel.view, VXPositionCenter, VXPositionBottom, -110, 20)
	local confirm = widgets.button(screen, screen.panel, confirmText, vec2(180, 40), function()
		confirmed()
		close()
	end)
	widgets.place(confirm.view, VXPositionCenter, VXPositionBottom, 110, 20)
	ui:setFront(screen)
	return screen
end

return confirmScreen
