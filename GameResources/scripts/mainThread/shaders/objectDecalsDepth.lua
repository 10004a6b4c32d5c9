-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectDecalsDepth.vert.spv",
	fragPath = "objectDecalsDepth.frag.spv",
	options = {
		depth = "testOnly",
	},
}
