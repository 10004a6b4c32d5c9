-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectDecalsInstancedTransparent.vert.spv",
	fragPath = "objectDecalsLitTransparent.frag.spv",
	options = {
		depth = "testOnly",
		blendMode = "premultiplied",
		pushConstantsVertSize = 16,
	},
}
