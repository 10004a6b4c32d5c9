-- The finest terrain level in the water reflection (mirrored views: no culling).
return {
	vertPath = "terrain.vert.spv",
	fragPath = "terrain.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
