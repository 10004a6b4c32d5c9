-- The coarser terrain levels in the environment capture; the face drawn in 4 bytes of vertex push constants.
return {
	vertPath = "terrainToCubeLow.vert.spv",
	fragPath = "terrainLow.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
