-- The model-image view's default pipeline: its first texture in the material colour, lit.
return {
	vertPath = "modelImage.vert.spv",
	fragPath = "modelImage.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
