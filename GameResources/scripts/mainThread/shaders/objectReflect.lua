-- A game-object pipeline of the water reflection: the shaders of "object".
return {
	vertPath = "object.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
