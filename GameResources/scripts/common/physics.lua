-- common/physics: the scripts' side of the engine's physics world (the class "Physics") of this
-- thread. The engine hands the world to this module through setBridge when the world is made;
-- other modules ask it spatial questions:
--
--   local physics = vxrequire("common/physics")
--   local hit = physics:rayTest(startPos, endPos, nil, playerObjectID)
--   if hit.hasHitTerrain then ... hit.triID, hit.terrainCollisionPoint ... end
--   if hit.hasHitObject then ... hit.objectID, hit.objectCollisionPoint ... end
--
-- Positions are vec3 values in world units (the planet is the unit sphere), rotations mat3
-- values. Box half extents are physics units: world units times 2^23, the units of model
-- geometry. A query that hits nothing returns an empty table.
--
-- Physics sets limit queries to object types: setObjectTypesForPhysicsSet(index, {types...})
-- defines the set of an index, nil or {} undefines it. A query given an undefined index logs an
-- error and runs unfiltered. The terrain is never filtered.

local physics = {
	bridge = nil,
}

function physics:setBridge(physicsBridge)
	self.bridge = physicsBridge
end

-- The first hit from startPos to endPos: the terrain, or an object of the set (nil: any) that is
-- not idToIgnore.
function physics:rayTest(startPos, endPos, physicsSetIndexOrNil, idToIgnoreOrNil)
	return self.bridge:rayTest(startPos, endPos, physicsSetIndexOrNil, idToIgnoreOrNil)
end

-- What a box touches: { hasHitTerrain = true, hasHitObject = true, objectHits = {ids...} }, an
-- object listed once per body touched. useMeshForWorldObjects is not supported (a warning is
-- logged and the objects' colliders are used).
function physics:boxTest(centre, rotation, halfExtents, useMeshForWorldObjects, physicsSetIndexOrNil)
	return self.bridge:boxTest(centre, rotation, halfExtents, useMeshForWorldObjects, physicsSetIndexOrNil)
end

-- The same for the collider boxes named colliderName (the "<colliderName>_box" nodes) of a model.
-- The third argument is not used.
function physics:modelTest(pos, rotation, unused, modelIndex, colliderName, useMeshForWorldObjects,
		physicsSetIndexOrNil)
	return self.bridge:modelTest(pos, rotation, unused, modelIndex, colliderName, useMeshForWorldObjects,
		physicsSetIndexOrNil)
end

function physics:setObjectTypesForPhysicsSet(physicsSetIndex, objectTypeIndexes)
	self.bridge:setObjectTypesForPhysicsSet(physicsSetIndex, objectTypeIndexes)
end

-- The terrain vertices that the model's "terrainClear" boxes cover when it is placed at pos,
-- higher than altitudeThreshold; nil when the model's list is empty.
function physics:getVertsAffectedByBuildModel(pos, rotation, scale, modelIndex, altitudeThreshold)
	return self.bridge:getVertsAffectedByBuildModel(pos, rotation, scale, modelIndex, altitudeThreshold)
end

return physics
