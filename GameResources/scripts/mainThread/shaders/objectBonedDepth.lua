-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectBonedDepth.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
