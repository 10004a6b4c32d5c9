-- common/gameObject: the game's object types.
--
-- The engine's object managers read the table "types" once, at start-up: each key is a type's
-- name (native libraries ask for types by it), each value a table with the type's "index" (an
-- integer that stored worlds keep, so never reuse one) and these optional fields:
--   scale                     the model's scale (1 when left out)
--   hasPhysics                true: static bodies from the model's colliders
--   allowsAnyInitialRotation  true: transient objects lie in any direction, not upright
--   randomMaxScale            transient objects get a scale between scale and this
--   randomShiftDownMin, randomShiftUpMax
--                             transient objects sit between these many model units below and
--                             above the ground (times their scale)
-- "modelName" names the type's model in "common/model"; the engine asks for it through
-- gameObject:modelIndexForGameObjectAndLevel.

local gameObject = {}

gameObject.types = {
  tree =          { index = 1, modelName = "tree", hasPhysics = true, randomMaxScale = 1.4,
                    randomShiftDownMin = -0.2, randomShiftUpMax = 0.0 },
  rock =          { index = 2, modelName = "rock", hasPhysics = true, allowsAnyInitialRotation = true,
                    randomMaxScale = 1.8, randomShiftDownMin = -0.3, randomShiftUpMax = 0.0 },
  grass =         { index = 3, modelName = "grass", randomMaxScale = 1.3 },
  crate =         { index = 4, modelName = "crate", hasPhysics = true },
  barrel =        { index = 5, modelName = "barrel", hasPhysics = true },
  buildPlatform = { index = 6, modelName = "buildPlatform", hasPhysics = true },
  walker =        { index = 7, modelName = "walkerWithHat" },
}

local typesByIndex = {}
for _, info in pairs(gameObject.types) do
  typesByIndex[info.index] = info
end

-- The model index an object is drawn and tested with at a detail level. `object` carries the
-- object's "uniqueID" (text), "objectTypeIndex" and, when it has one, "compositeModelInfo"; the
-- main thread's ray test asks at level 100 with variation 0 for animated objects close to a ray.
-- nil for a type without a model.
function gameObject:modelIndexForGameObjectAndLevel(object, level, variation)
  local info = typesByIndex[object.objectTypeIndex]
  if not info or not info.modelName then
    return nil
  end
  return vxrequire("common/model"):modelIndexForName(info.modelName)
end

return gameObject
