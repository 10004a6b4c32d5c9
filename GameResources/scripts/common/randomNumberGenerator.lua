-- common/randomNumberGenerator: hash-based random numbers that agree between the server and
-- every client of a world.
--
-- The engine hands this module its generator (the class "RandomNumberGenerator") through
-- setBridge when the environment is set up. Every value is a pure function of the environment's
-- seed, the seed argument k and the position, object identifier or nothing else given; only
-- randomHashString differs from call to call.
--
--   local rng = vxrequire("common/randomNumberGenerator")
--   local v = rng:valueForPosition(pos, 12)          -- 0 to 1
--   local i = rng:integerForUniqueID(objectID, 3, 6) -- 0 to 5

local rng = {}

local bridge = nil

function rng:setBridge(generator)
	bridge = generator
end

local function generator()
	if bridge == nil then
		error("common/randomNumberGenerator: the engine has not set the generator", 3)
	end
	return bridge
end

-- A number in [0, 1] for a position (vec3, in planet radii, quantised to 1e-7).
function rng:valueForPosition(position, k)
	return generator():valueForPosition(position, k)
end

-- A number in [0, 1] for an object identifier.
function rng:valueForUniqueID(uniqueID, k)
	return generator():valueForUniqueID(uniqueID, k)
end

-- A number in [0, 1] that depends only on the environment's seed and k.
function rng:valueForSeed(k)
	return generator():valueForSeed(k)
end

-- An integer in [0, n) for an object identifier (n at least 1).
function rng:integerForUniqueID(uniqueID, k, n)
	return generator():integerForUniqueID(uniqueID, k, n)
end

-- An integer in [0, n) that depends only on the environment's seed and k (n at least 1).
function rng:integerForSeed(k, n)
	return generator():integerForSeed(k, n)
end

-- A fresh identifier-like text of 40 lower-case hexadecimal digits.
function rng:randomHashString()
	return generator():randomHashString()
end

return rng
