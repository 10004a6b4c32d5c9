-- The coarser terrain levels, lit: as "terrain", then the material texture "mat", the triangle index "mb" and the terrain texture.
return {
	vertPath = "terrainLow.vert.spv",
	fragPath = "terrainLow.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
