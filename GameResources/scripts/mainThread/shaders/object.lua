-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "object.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
