-- The coarser terrain levels in the water reflection (mirrored views: no culling).
return {
	vertPath = "terrainLow.vert.spv",
	fragPath = "terrainLow.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
