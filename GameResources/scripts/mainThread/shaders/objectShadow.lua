-- A game-object pipeline of the world scene (five shadow cascades); the layer drawn in 4 bytes of vertex push constants.
return {
	vertPath = "objectShadow.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		cull = "disabled",
		pushConstantsVertSize = 4,
	},
}
