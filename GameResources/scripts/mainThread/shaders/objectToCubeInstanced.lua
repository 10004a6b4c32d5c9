-- A game-object pipeline of the world scene (six views of the environment cube); the face drawn in 4 bytes of vertex push constants.
return {
	vertPath = "objectToCubeInstanced.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
