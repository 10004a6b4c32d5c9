-- server/pathCreator: the server scripts' side of the engine's path finder (the class
-- "PathCreator").
--
-- The engine hands this module its path finder through setBridge while the world starts, before
-- the graph is built and before the search threads copy the step difficulties. So the step
-- difficulties are set here; a game module that defines object types chooses the physics sets
-- (which object types block paths, carry walkers, count as roads) and the per-type difficulty
-- indexes through the bridge:
--
--   local pathCreator = vxrequire("server/pathCreator")
--   pathCreator.bridge:setPathColliderPhysicsSet(physicsSets.pathColliders)
--   pathCreator.bridge:setPathDifficultyIndexesByObjectType({[bridgeType] = 1}, {[fenceType] = 3})
--   local blocked = pathCreator.bridge:pathFindingCylinderTest({
--     radius = r, yOffset = h, startGroundPos = a, endGroundPos = b, ignoreObjectID = id })
--
-- Step difficulties by difficulty index: index 0 (plain ground) is always 1.2; the terrain types
-- of "common/terrainTypes" and the object types name indexes 1 and up.

local pathCreator = {
	bridge = nil,
	nodeDifficulties = {
		{ difficulty = 1.5 }, -- 1: grass, dirt
		{ difficulty = 2.0 }, -- 2: sand, forest floor, gravel
		{ difficulty = 3.0 }, -- 3: deep sand, snow, mud
		{ difficulty = 5.0 }, -- 4: rock
	},
}

function pathCreator:setBridge(pathCreatorBridge)
	self.bridge = pathCreatorBridge
	pathCreatorBridge:setPathNodeDifficulties(self.nodeDifficulties)
end

return pathCreator
