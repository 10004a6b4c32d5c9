-- redCrate/server: puts the red crate where "redCrate/placement" says (a table with "pos", the
-- ground point under the crate's centre, and "rotation", its columns right, up and back), once the
-- world is open. Loading it again does not add a second crate.

local definitions = vxrequire("redCrate/definitions")
local placement = vxrequire("redCrate/placement")
local serverGOM = vxrequire("server/serverGOM")

local server = {}

server.crateID = serverGOM.bridge:createGameObject({
	objectTypeIndex = definitions.typeIndex,
	addLevel = 20,
	pos = placement.pos,
	rotation = placement.rotation,
	renderType = 1,
})
if server.crateID then
	serverGOM.bridge:saveObject(server.crateID)
	log("Red crate placed:" .. tostring(server.crateID))
else
	log("ERROR:The red crate could not be placed")
end

return server
