-- Edge decals of a model without bones in a game-object view's own target, over the model.
return {
	vertPath = "objectToTextureDecal.vert.spv",
	fragPath = "objectToTextureDecal.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
