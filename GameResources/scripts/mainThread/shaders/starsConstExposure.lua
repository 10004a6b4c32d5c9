-- A star sky at constant exposure: one point per star of the star table (direction, brightness),
-- drawn behind everything with the star sprite "t0". Bindings: "v0" (68 bytes: the sky matrix and
-- the window-size factor), the camera block, "f0" (4 bytes: the exposure as a power of two).
return {
	vertPath = "starsConstExposure.vert.spv",
	fragPath = "starsConstExposure.frag.spv",
	options = {
		blendMode = "additive",
		depth = "disabled",
		topology = "points",
	},
}
