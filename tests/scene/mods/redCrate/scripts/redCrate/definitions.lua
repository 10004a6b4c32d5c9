-- redCrate/definitions: the red crate's material, model and object type, added to the tables
-- every environment reads ("common/material", "common/model", "common/gameObject") before the
-- engine reads them. Loading it twice adds nothing twice. The mod's world is bare: it gives the
-- engine no object spawners ("common/objectSpawner"), so no tree, grass or rock stands between
-- the player and the sea.

local vxm = vxrequire("common/vxm")
local material = vxrequire("common/material")
local model = vxrequire("common/model")
local gameObject = vxrequire("common/gameObject")
local objectSpawner = vxrequire("common/objectSpawner")

local definitions = {
	materialKey = "redCratePaint",
	modelName = "redCrate",
	typeName = "redCrate",
	-- Far above the game's own type indices, so that no stored world of the game meets it.
	typeIndex = 1001,
}

if not gameObject.types[definitions.typeName] then
	local materials = material:materials()
	materials[#materials + 1] = { key = definitions.materialKey, color = vxm.vec3(0.9, 0.05, 0.05),
		roughness = 0.7, metal = 0.0 }

	local modelIndex = #model.modelInfos + 1
	model.modelInfos[modelIndex] = { name = definitions.modelName, path = "crate.glb", hasVolume = true,
		materialRemap = { wood = definitions.materialKey } }
	model.modelIndexesByName[definitions.modelName] = modelIndex

	gameObject.types[definitions.typeName] = { index = definitions.typeIndex, modelName = definitions.modelName }

	-- The game's lookup knows only the types it started with.
	local gameModelIndex = gameObject.modelIndexForGameObjectAndLevel
	function gameObject:modelIndexForGameObjectAndLevel(object, level, variation)
		if object and object.objectTypeIndex == definitions.typeIndex then
			return model:modelIndexForName(definitions.modelName)
		end
		return gameModelIndex(self, object, level, variation)
	end

	function objectSpawner:getObjectSpawners()
		return {}
	end
end

return definitions
