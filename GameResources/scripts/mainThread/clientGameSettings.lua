-- mainThread/clientGameSettings: the player's render settings that a world reads when it loads.
--
-- The engine reads clientGameSettings.values in the first stage of a world's load:
--   renderDistance        number, 0.1 to 15 (other values are clamped)
--   grassDistance         integer; decals are drawn up to 5 * g^1.2 + 4 for g above 1, none else
--   ssao                  boolean
--   highQualityWater      boolean
--   brightness            integer percentage
--   animatedObjectsCount  integer, 1 to 10 (other values are clamped)
-- Settings screens change the values here; a value missing or of the wrong type is logged by
-- the engine, which then keeps its own default.

local clientGameSettings = {}

clientGameSettings.values = {
	renderDistance = 3,
	grassDistance = 3,
	ssao = true,
	highQualityWater = true,
	brightness = 50,
	animatedObjectsCount = 5,
}

function clientGameSettings:setValue(key, value)
	self.values[key] = value
end

return clientGameSettings
