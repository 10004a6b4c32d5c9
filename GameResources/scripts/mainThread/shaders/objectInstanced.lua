-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectInstanced.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 16,
	},
}
