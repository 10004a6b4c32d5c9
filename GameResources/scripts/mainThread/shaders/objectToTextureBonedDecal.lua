-- Edge decals of a model with bones in a game-object view's own target, over the model.
return {
	vertPath = "objectToTextureBonedDecal.vert.spv",
	fragPath = "objectToTextureDecal.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
