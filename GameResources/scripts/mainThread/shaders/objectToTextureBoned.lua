-- A model with bones, posed by the view's bone block, drawn into a game-object view's own target.
return {
	vertPath = "objectToTextureBoned.vert.spv",
	fragPath = "objectToTexture.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
