-- The models of the game: which glTF binary files (below "models/") make up each model index.
--
-- The engine calls model:modelInfoForModelIndex(index) when a thread first needs a model and
-- reads from the table it returns:
--   path           the model's single file
--   compositeInfo  instead of path: an array of { path = ..., boneName = ... }; the first file is
--                  the main one, a later file with a boneName is bound whole to that joint of it
--   hasVolume      truthy for solid models
--   windStrength   vec2 handed to the renderer (1, 1 when absent)
--   materialRemap  glTF material name -> material key of "common/material" to use instead
-- Indices are 1-based positions in the list below; new models go at the end so that stored
-- worlds keep theirs. Scripts find an index by name with model:modelIndexForName(name).

local vxm = vxrequire("common/vxm")
local vec2 = vxm.vec2

local model = {}

local modelList = {
  { name = "crate",         path = "crate.glb", hasVolume = true },
  { name = "rock",          path = "rock.glb", hasVolume = true },
  { name = "tree",          path = "tree.glb", hasVolume = true, windStrength = vec2(0.6, 1.0) },
  { name = "grass",         path = "grass.glb", windStrength = vec2(1.0, 1.0) },
  { name = "buildPlatform", path = "buildPlatform.glb", hasVolume = true },
  { name = "barrel",        path = "barrel.glb", hasVolume = true },
  { name = "walker",        path = "walker.glb", hasVolume = true },
  { name = "hat",           path = "hat.glb" },
  { name = "walkerWithHat", hasVolume = true,
    compositeInfo = { { path = "walker.glb" }, { path = "hat.glb", boneName = "head" } } },
  { name = "copperBarrel",  path = "barrel.glb", hasVolume = true, materialRemap = { wood = "copper" } },
}

model.modelInfos = {}
model.modelIndexesByName = {}
for index, info in ipairs(modelList) do
  model.modelInfos[index] = info
  model.modelIndexesByName[info.name] = index
end

function model:modelInfoForModelIndex(index)
  return model.modelInfos[index]
end

function model:modelIndexForName(name)
  return model.modelIndexesByName[name]
end

return model
