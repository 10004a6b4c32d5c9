-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectInstancedDepth.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 16,
	},
}
