-- common/objectSpawner: which transient objects grow where.
--
-- The engine's object managers call getObjectSpawners once, at start-up, and hand the spawners to
-- the native libraries, which choose the transient objects of every new face from them. A
-- spawner's fields:
--   objectTypeIndex  the type to place (an index of "common/gameObject"); required
--   addLevel         the spawner works on faces of level (subdivision levels - addLevel); 2 when
--                    left out, so on the second-finest faces
--   requiredTags     biome tags the face's first corner must all have (none: anywhere)
--   frequency        about this many objects per face (1 when left out)
--   minAltitude, maxAltitude
--                    the corner's height above the sphere must lie between these (planet radii;
--                    one metre is 2^-23)

local gameObject = vxrequire("common/gameObject")
local types = gameObject.types

local metre = 1.0 / 8388608.0

local spawners = {
  { objectTypeIndex = types.tree.index,  requiredTags = { "temperateForest" }, frequency = 3.0,
    minAltitude = 2 * metre },
  { objectTypeIndex = types.tree.index,  requiredTags = { "tropicalForest" }, frequency = 4.0,
    minAltitude = 2 * metre },
  { objectTypeIndex = types.tree.index,  requiredTags = { "tundra" }, frequency = 0.3 },
  { objectTypeIndex = types.tree.index,  requiredTags = { "grassland" }, frequency = 0.2 },
  { objectTypeIndex = types.grass.index, requiredTags = { "grassland" }, frequency = 6.0, addLevel = 1 },
  { objectTypeIndex = types.grass.index, requiredTags = { "savanna" }, frequency = 4.0, addLevel = 1 },
  { objectTypeIndex = types.grass.index, requiredTags = { "temperateForest" }, frequency = 2.0,
    addLevel = 1 },
  { objectTypeIndex = types.rock.index,  requiredTags = { "mountain" }, frequency = 2.0 },
  { objectTypeIndex = types.rock.index,  requiredTags = { "desert" }, frequency = 0.5 },
  { objectTypeIndex = types.rock.index,  requiredTags = { "beach" }, frequency = 0.2,
    maxAltitude = 4 * metre },
}

local objectSpawner = {}

function objectSpawner:getObjectSpawners()
  return spawners
end

return objectSpawner
