-- mainThread/ui/confirmScreen: a question with a confirming and a cancelling button.
-- open(ui, back, title, text, confirmText, confirmed): "Cancel" (the focus at first) and Escape
-- go back without acting; the confirming button runs `confirmed`, then goes back.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local confirmScreen = {}

function confirmScreen:open(ui, back, title, text, confirmText, confirmed)
	local screen = widgets.dialog(ui, vec2(720, 240), title, back)
	widgets.message(screen, text, 18, widgets.colors.dim)
	widgets.footer(screen, "Cancel", confirmText, function()
		confirmed()
		screen:close()
	end)
	ui:setFront(screen)
	return screen
end

return confirmScreen
