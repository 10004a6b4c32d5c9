-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectBoned.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
