-- A game-object pipeline of the world scene (five shadow cascades): 16 bytes of wind push constants, then the layer drawn (at 16).
return {
	vertPath = "objectShadowInstanced.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		cull = "disabled",
		pushConstantsVertSize = 20,
	},
}
