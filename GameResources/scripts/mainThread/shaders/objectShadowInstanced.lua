-- A game-object pipeline of the world scene (five shadow cascades).
return {
	vertPath = "objectShadowInstanced.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		cull = "disabled",
		pushConstantsVertSize = 16,
	},
}
