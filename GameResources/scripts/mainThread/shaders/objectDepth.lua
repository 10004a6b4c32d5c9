-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectDepth.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
