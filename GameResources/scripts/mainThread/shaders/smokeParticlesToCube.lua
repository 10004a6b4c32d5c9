-- The base library's smoke particles: the environment cube, one view per face. Soft premultiplied puffs that test the depth
-- without writing it. The face drawn in 4 bytes of vertex push constants.
return {
	vertPath = "smokeParticlesToCube.vert.spv",
	fragPath = "smokeParticlesToCube.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
		pushConstantsVertSize = 4,
	},
}
