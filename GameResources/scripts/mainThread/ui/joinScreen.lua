-- mainThread/ui/joinScreen: join a world that another player hosts on the local network.
-- The address and port are remembered in the application database for the next time.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4
local widgets = vxrequire("mainThread/ui/widgets")

local joinScreen = {}

local function stored(database, key, default)
	local value = database:dataForKey(key)
	if type(value) == "string" and value ~= "" then return value end
	return default
end

function joinScreen:open(ui, back)
	local controller = ui.controller
	local database = controller.appDatabase
	local screen = widgets.dialog(ui, vec2(640, 300), "Join a world", back)
	local address = widgets.field(screen, screen.panel, "Address", stored(database, "joinAddress", "127.0.0.1"), vec2(340, 36), 253)
	widgets.place(address.view, VXPositionCenter, VXPositionTop, 60, -80)
	local port = widgets.field(screen, screen.panel, "Port", stored(database, "joinPort", ""), vec2(340, 36), 5)
	widgets.place(port.view, VXPositionCenter, VXPositionTop, 60, -130)
	local problem = widgets.label(screen.panel, "", 16, widgets.colors.warning)
	widgets.place(problem, VXPositionCenter, VXPositionBottom, 0, 70)
	widgets.footer(screen, "Back", "Join", function()
		local portNumber = tonumber(port.text)
		if address.text == "" or not portNumber or portNumber < 1 or portNumber > 65535 or portNumber % 1 ~= 0 then
			problem.text = "Enter an address and a port from 1 to 65535."
			return
		end
		database:setDataForKey(address.text, "joinAddress")
		database:setDataForKey(port.text, "joinPort")
		database:setDataForKey("", "loadingSeed")
		controller:joinWorld(address.text, port.text)
	end)
	ui:setFront(screen)
	return screen
end

return joinScreen
