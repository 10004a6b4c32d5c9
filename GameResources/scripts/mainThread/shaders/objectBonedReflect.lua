-- A game-object pipeline of the water reflection: the shaders of "objectBoned".
return {
	vertPath = "objectBoned.vert.spv",
	fragPath = "objectLit.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
