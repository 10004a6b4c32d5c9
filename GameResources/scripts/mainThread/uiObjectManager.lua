-- mainThread/uiObjectManager: models and shader meshes placed in the world by the scripts.
--
-- The engine hands its "UIObjectManager" to setBridge in the world's second loading stage.
-- Through uiObjectManager.bridge:
--   addUIModel(modelIndex, scale, pos, rotation, materialIndex) -> uniqueID ("0": no model)
--   updateUIModel(uniqueID, pos, rotation, snap), removeUIModel(uniqueID)
--   getPlaceholderOffset(modelIndex, name) -> vec3, getPlaceholderRotation(modelIndex, name) -> mat3
--   addUIShaderMesh(shaderName, floatsPerVertex, unused, triangleCount, positions, vertexData,
--                   attributeTypes) -> uniqueID ("0": refused), removeUIMesh(uniqueID)
-- Positions are world positions (vec3), rotations mat3; IDs are hexadecimal text.

local uiObjectManager = {}

uiObjectManager.bridge = nil

function uiObjectManager:setBridge(bridge)
	self.bridge = bridge
end

-- A coloured triangle list drawn with "uiShaderMesh": positions is a list of vec3 (three per
-- triangle), colors a list of {r, g, b, a} tables, one per position.
function uiObjectManager:addColoredTriangles(positions, colors)
	if not self.bridge then return nil end
	local data = {}
	for i, color in ipairs(colors) do
		for k = 1, 4 do
			data[(i - 1) * 4 + k] = color[k]
		end
	end
	return self.bridge:addUIShaderMesh("uiShaderMesh", 4, false, math.floor(#positions / 3), positions, data,
		{ "vec3", "vec4" })
end

return uiObjectManager
