-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectInstancedTransparent.vert.spv",
	fragPath = "objectLitTransparent.frag.spv",
	options = {
		depth = "testOnly",
		blendMode = "premultiplied",
		pushConstantsVertSize = 16,
	},
}
