-- The base library's smoke particles: the water reflection. Soft premultiplied puffs that test the depth
-- without writing it.
return {
	vertPath = "smokeParticlesReflect.vert.spv",
	fragPath = "smokeParticlesReflect.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
