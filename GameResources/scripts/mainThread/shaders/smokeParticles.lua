-- The base library's smoke particles: the main view. Soft premultiplied puffs that test the depth
-- without writing it.
return {
	vertPath = "smokeParticles.vert.spv",
	fragPath = "smokeParticles.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
