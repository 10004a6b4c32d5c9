-- A model without bones drawn into a game-object view's own target.
return {
	vertPath = "objectToTexture.vert.spv",
	fragPath = "objectToTexture.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
