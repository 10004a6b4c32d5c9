-- A game-object pipeline of the world scene (six views of the environment cube).
return {
	vertPath = "objectToCubeInstanced.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
