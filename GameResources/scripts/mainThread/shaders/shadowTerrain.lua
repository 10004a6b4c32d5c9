-- The terrain's shadow: the five cascades of the shadow map in one multiview pass, "v0" (640 bytes); the layer drawn in 4 bytes of vertex push constants.
return {
	vertPath = "shadowTerrain.vert.spv",
	fragPath = "depthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
