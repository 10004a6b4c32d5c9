-- mainThread/uiTerrainMeshRenderer: outlines of terrain vertex cells drawn over the terrain.
--
-- The engine hands its "UITerrainMeshRenderer" to setBridge in the world's second loading stage.
-- A mesh outlines the cell of one terrain vertex (its ID as hexadecimal text) with a pipeline
-- ("uiTerrainMesh" draws a yellow line outline):
--   local meshID = uiTerrainMeshRenderer:addMesh(vertID)            -- or addMesh(vertID, pipeline)
--   uiTerrainMeshRenderer:updateMesh(meshID, otherVertID)
--   uiTerrainMeshRenderer:setMeshHidden(meshID, true)
--   uiTerrainMeshRenderer:removeMesh(meshID)
-- A mesh is drawn from the frame after it was added. Before the bridge exists nothing is drawn
-- and addMesh gives nil.

local uiTerrainMeshRenderer = {}

uiTerrainMeshRenderer.bridge = nil
uiTerrainMeshRenderer.defaultPipeline = "uiTerrainMesh"

function uiTerrainMeshRenderer:setBridge(bridge)
	self.bridge = bridge
end

function uiTerrainMeshRenderer:addMesh(vertID, pipelineName)
	if not self.bridge then return nil end
	return self.bridge:addUITerrainMesh(pipelineName or self.defaultPipeline, { vertID })
end

function uiTerrainMeshRenderer:updateMesh(meshID, vertID)
	if self.bridge then self.bridge:updateUITerrainMesh(meshID, { vertID }) end
end

function uiTerrainMeshRenderer:setMeshHidden(meshID, hidden)
	if self.bridge then self.bridge:setTerrainMeshHidden(meshID, hidden) end
end

function uiTerrainMeshRenderer:removeMesh(meshID)
	if self.bridge then self.bridge:removeUITerrainMesh(meshID) end
end

return uiTerrainMeshRenderer
