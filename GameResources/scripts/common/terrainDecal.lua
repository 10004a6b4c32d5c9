-- Decal groups of the terrain: small ground details (pebbles, tufts, leaves, snow) that the
-- renderer scatters over a vertex's faces. Terrain types name a group by its index; native
-- libraries ask for a group by key.

local vxm = vxrequire("common/vxm")
local material = vxrequire("common/material")

local vec2, vec4 = vxm.vec2, vxm.vec4

local materialIndexByKey = {}
for index, entry in ipairs(material:materials()) do
  materialIndexByKey[entry.key] = index
end

-- One kind of decal of a group: its cell of the decal atlas (a 4 x 4 grid of cells), its two
-- materials, its size in metres with the range of its random scale, and how many a vertex's face
-- gets (min to max, before the engine's quantity multiplier).
local function instance(cell, matA, matB, width, height, count)
  local col, row = cell % 4, math.floor(cell / 4)
  return {
    textureLocation = vec4(col * 0.25, row * 0.25, col * 0.25 + 0.25, row * 0.25 + 0.25),
    matA = materialIndexByKey[matA],
    matB = materialIndexByKey[matB],
    size = vec2(width, height),
    sizeVariationMin = 0.7,
    sizeVariationMax = 1.3,
    min = count[1],
    max = count[2],
  }
end

local terrainDecal = {}

terrainDecal.groupTypes = {
  none       = { key = "none", instances = {} },
  grassTufts = { key = "grassTufts", instances = {
    instance(0, "grass", "dryGrass", 0.4, 0.35, { 3, 9 }),
    instance(1, "grass", "grass", 0.25, 0.5, { 0, 4 }),
  } },
  dryTufts   = { key = "dryTufts", instances = {
    instance(2, "dryGrass", "dryGrass", 0.35, 0.3, { 2, 7 }),
  } },
  pebbles    = { key = "pebbles", instances = {
    instance(4, "rock", "rock", 0.15, 0.08, { 1, 6 }),
  } },
  leaves     = { key = "leaves", instances = {
    instance(5, "forestFloor", "dryGrass", 0.3, 0.05, { 3, 9 }),
  } },
  snowDrifts = { key = "snowDrifts", instances = {
    instance(6, "snow", "snow", 0.6, 0.15, { 0, 4 }),
  } },
  shells     = { key = "shells", instances = {
    instance(7, "sand", "sand", 0.08, 0.05, { 0, 3 }),
  } },
}

-- The array the engine reads, in a fixed order; an entry's index is its 1-based position.
terrainDecal.groupTypesArray = {}
for _, key in ipairs({ "none", "grassTufts", "dryTufts", "pebbles", "leaves", "snowDrifts", "shells" }) do
  local group = terrainDecal.groupTypes[key]
  terrainDecal.groupTypesArray[#terrainDecal.groupTypesArray + 1] = group
  group.index = #terrainDecal.groupTypesArray
end

return terrainDecal
