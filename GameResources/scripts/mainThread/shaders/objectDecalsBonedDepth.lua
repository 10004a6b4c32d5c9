-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectDecalsBonedDepth.vert.spv",
	fragPath = "objectDecalsDepth.frag.spv",
	options = {
		depth = "testOnly",
	},
}
