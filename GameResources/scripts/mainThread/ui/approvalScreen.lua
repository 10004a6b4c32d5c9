-- mainThread/ui/approvalScreen: a host's mods that this player has not approved yet.
--
-- Joining ran none of them. Each is listed with its name, version and the SHA-256 of its archive
-- (as many as the screen has room for; the others are counted, and listed in the log);
-- "Approve and join" records the approvals (by that hash) and joins the same host again.
-- open(ui, back, refusal): refusal = { reason, address, port, mods = { {name, version, sha256} } }

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local approvalScreen = {}

-- A mod's two lines take kModStep units of the dialog's height, the rest kFixedHeight; the dialog
-- leaves kScreenMargin of the screen above and below.
local kModStep, kFixedHeight, kScreenMargin = 56, 240, 20

function approvalScreen:open(ui, back, refusal)
	local controller = ui.controller
	-- As many mods as the screen has room for are listed; when there are more, the last place
	-- says how many, and the log lists each of them (the buttons stay on the screen).
	local room = math.max(1, math.floor((ui.root.size.y - 2 * kScreenMargin - kFixedHeight) / kModStep))
	local listed = #refusal.mods
	if listed > room then listed = room - 1 end
	local places = math.max(1, math.min(#refusal.mods, room))
	local screen = widgets.dialog(ui, vec2(980, kFixedHeight + places * kModStep), "The host uses mods you have not approved",
		back)
	local note = widgets.label(screen.panel, "Approve them only if you trust the host: they run code on this computer.",
		16, widgets.colors.warning)
	widgets.place(note, VXPositionCenter, VXPositionTop, 0, -66)
	for i = 1, listed do
		local mod = refusal.mods[i]
		local line = widgets.label(screen.panel, "", 20)
		widgets.fitText(line, string.format("%s  version %s", mod.name, mod.version), 920)
		widgets.place(line, VXPositionInnerLeft, VXPositionTop, 30, -100 - (i - 1) * kModStep)
		local hash = widgets.label(screen.panel, "SHA-256 " .. mod.sha256, 14, widgets.colors.dim)
		widgets.place(hash, VXPositionInnerLeft, VXPositionTop, 30, -126 - (i - 1) * kModStep)
	end
	if listed < #refusal.mods then
		local more = #refusal.mods - listed
		local line = widgets.label(screen.panel, string.format("and %d more, each listed with its SHA-256 in the log", more),
			20, widgets.colors.dim)
		widgets.place(line, VXPositionInnerLeft, VXPositionTop, 30, -100 - listed * kModStep)
		for i = listed + 1, #refusal.mods do
			local mod = refusal.mods[i]
			log(string.format("The host's mod %s version %s (SHA-256 %s) waits for the player's approval",
				tostring(mod.name), tostring(mod.version), tostring(mod.sha256)))
		end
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
