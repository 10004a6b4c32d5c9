-- mainThread/ui/approvalScreen: a host's mods that this player has not approved yet.
--
-- Joining ran none of them. Each is listed with its name, version and the SHA-256 of its archive;
-- "Approve and join" records the approvals (by that hash) and joins the same host again.
-- open(ui, back, refusal): refusal = { reason, address, port, mods = { {name, version, sha256} } }

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local approvalScreen = {}

function approvalScreen:open(ui, back, refusal)
	local controller = ui.controller
	local height = 240 + #refusal.mods * 56
	local screen = widgets.dialog(ui, vec2(980, height), "The host uses mods you have not approved", back)
	local note = widgets.label(screen.panel, "Approve them only if you trust the host: they run code on this computer.",
		16, widgets.colors.warning)
	widgets.place(note, VXPositionCenter, VXPositionTop, 0, -66)
	for i, mod in ipairs(refusal.mods) do
		local line = widgets.label(screen.panel, "", 20)
		widgets.fitText(line, string.format("%s  version %s", mod.name, mod.version), 920)
		widgets.place(line, VXPositionInnerLeft, VXPositionTop, 30, -100 - (i - 1) * 56)
		local hash = widgets.label(screen.panel, "SHA-256 " .. mod.sha256, 14, widgets.colors.dim)
		widgets.place(hash, VXPositionInnerLeft, VXPositionTop, 30, -126 - (i - 1) * 56)
	end
	local problem = widgets.label(screen.panel, "", 16, widgets.colors.warning)
	widgets.place(problem, VXPositionCenter, VXPositionBottom, 0, 70)
	widgets.footer(screen, "Back", "Approve and join", function()
		if not controller:approveServerMods(refusal.mods) then
			problem.text = "The approvals could not be saved."
			return
		end
		controller.appDatabase:setDataForKey("", "loadingSeed")
		controller:joinWorld(refusal.address, refusal.port)
	end, 220)
	ui:setFront(screen)
	return screen
end

return approvalScreen
