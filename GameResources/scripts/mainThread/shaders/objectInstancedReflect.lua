-- A game-object pipeline of the water reflection: the shaders of "objectInstanced".
return {
	vertPath = "objectInstanced.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 16,
	},
}
