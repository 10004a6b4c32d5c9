-- Decal groups of the terrain: small ground details (pebbles, tufts, leaves, snow) that the
-- renderer scatters over a vertex's faces. Terrain types name a group by its index; native
-- libraries ask for a group by key.

local terrainDecal = {}

terrainDecal.groupTypes = {
  none       = { key = "none" },
  grassTufts = { key = "grassTufts" },
  dryTufts   = { key = "dryTufts" },
  pebbles    = { key = "pebbles" },
  leaves     = { key = "leaves" },
  snowDrifts = { key = "snowDrifts" },
  shells     = { key = "shells" },
}

-- The array the engine reads, in a fixed order; an entry's index is its 1-based position.
terrainDecal.groupTypesArray = {}
for _, key in ipairs({ "none", "grassTufts", "dryTufts", "pebbles", "leaves", "snowDrifts", "shells" }) do
  local group = terrainDecal.groupTypes[key]
  terrainDecal.groupTypesArray[#terrainDecal.groupTypesArray + 1] = group
  group.index = #terrainDecal.groupTypesArray
end

return terrainDecal
