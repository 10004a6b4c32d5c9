-- The terrain's depth for ambient occlusion: "v0" (128 bytes), view and projection.
return {
	vertPath = "terrainSSAO.vert.spv",
	fragPath = "depthOnly.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
