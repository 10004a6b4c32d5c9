-- The terrain types of our planet.
--
-- Base types are what a vertex is made of (its material, ground decals and how hard it is to walk
-- over); variations lie on top of a base type (snow cover, flowers, fallen leaves); modifications
-- are what players did to a vertex (cleared, tilled, paved). The native biome functions choose
-- them by key; the engine reads the three arrays below, whose entries carry their index.
--
-- Fields: "key" and "index" always; base types need a "material" index; "decalGroupTypeIndex",
-- "pathDifficultyIndex" and "fillObjectTypeIndex" are optional.

local material = vxrequire("common/material")
local terrainDecal = vxrequire("common/terrainDecal")

local materialIndexByKey = {}
for index, entry in ipairs(material:materials()) do
  materialIndexByKey[entry.key] = index
end

local function materialIndex(key)
  local index = materialIndexByKey[key]
  if not index then
    error("terrainTypes: no material named " .. tostring(key))
  end
  return index
end

local function decalGroup(key)
  return terrainDecal.groupTypes[key].index
end

local terrainTypes = {}

-- Fill types: what a fill layer is made of, as the engine and the biome functions name it (a fill
-- object type index). The game's own fills come from players filling the ground, not from a game
-- object of their own, so their numbers lie above every game object type's.
terrainTypes.fillTypes = { dirt = 1001 }

local baseTypeList = {
  { key = "ocean",       material = "water",        path = 0 },
  { key = "shallows",    material = "shallowWater", path = 0 },
  { key = "beachSand",   material = "sand",         decal = "shells",     path = 2 },
  { key = "grass",       material = "grass",        decal = "grassTufts", path = 1 },
  { key = "forestFloor", material = "forestFloor",  decal = "leaves",     path = 2 },
  { key = "dryGrass",    material = "dryGrass",     decal = "dryTufts",   path = 1 },
  { key = "desertSand",  material = "redSand",      path = 3 },
  { key = "tundra",      material = "tundra",       decal = "pebbles",    path = 2 },
  { key = "rock",        material = "rock",         decal = "pebbles",    path = 4 },
  { key = "snow",        material = "snow",         decal = "snowDrifts", path = 3 },
  { key = "ice",         material = "ice",          path = 3 },
  { key = "riverbed",    material = "gravel",       decal = "pebbles",    path = 2 },
  { key = "mud",         material = "mud",          path = 3 },
  { key = "dirt",        material = "dirt",         path = 1, fill = "dirt" },
  { key = "clay",        material = "clay",         path = 2 },
}

local variationList = {
  { key = "snowCover",    material = "snow", decal = "snowDrifts" },
  { key = "frost",        material = "ice" },
  { key = "flowers",      decal = "grassTufts" },
  { key = "fallenLeaves", material = "dirt", decal = "leaves" },
  { key = "scree",        material = "gravel", decal = "pebbles" },
}

local modificationList = {
  { key = "cleared" },
  { key = "tilled" },
  { key = "paved" },
  { key = "flattened" },
}

terrainTypes.baseTypes = {}
terrainTypes.baseTypesArray = {}
for i, info in ipairs(baseTypeList) do
  local entry = {
    key = info.key,
    index = i - 1,
    material = materialIndex(info.material),
    decalGroupTypeIndex = info.decal and decalGroup(info.decal) or nil,
    pathDifficultyIndex = info.path,
    fillObjectTypeIndex = info.fill and terrainTypes.fillTypes[info.fill] or nil,
  }
  terrainTypes.baseTypes[info.key] = entry
  terrainTypes.baseTypesArray[i] = entry
end

terrainTypes.variations = {}
terrainTypes.variationsArray = {}
for i, info in ipairs(variationList) do
  local entry = {
    key = info.key,
    index = i - 1,
    material = info.material and materialIndex(info.material) or nil,
    decalGroupTypeIndex = info.decal and decalGroup(info.decal) or nil,
  }
  terrainTypes.variations[info.key] = entry
  terrainTypes.variationsArray[i] = entry
end

terrainTypes.modifications = {}
terrainTypes.modificationsArray = {}
for i, info in ipairs(modificationList) do
  local entry = { key = info.key, index = i - 1 }
  terrainTypes.modifications[info.key] = entry
  terrainTypes.modificationsArray[i] = entry
end

-- A game script that defines fill objects (soil, sand, gravel piles) sets their base types here
-- before the engine reads them: terrainTypes:setFillObjectType("dirt", objectTypeIndex).
function terrainTypes:setFillObjectType(baseTypeKey, fillObjectTypeIndex)
  local entry = self.baseTypes[baseTypeKey]
  if not entry then
    error("terrainTypes: no base type named " .. tostring(baseTypeKey))
  end
  entry.fillObjectTypeIndex = fillObjectTypeIndex
end

return terrainTypes
