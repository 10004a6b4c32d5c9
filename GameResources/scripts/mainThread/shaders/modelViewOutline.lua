-- The outline drawn first when a model view renders x-ray, reading the model's block.
return {
	vertPath = "modelViewOutline.vert.spv",
	fragPath = "modelViewOutline.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
