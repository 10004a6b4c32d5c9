-- The coarser terrain levels in the environment capture.
return {
	vertPath = "terrainToCubeLow.vert.spv",
	fragPath = "terrainLow.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
