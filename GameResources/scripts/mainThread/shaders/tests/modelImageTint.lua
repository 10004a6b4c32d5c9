-- A script-chosen pipeline of a model-image view (tests): the first texture tinted, unlit.
return {
	vertPath = "modelImage.vert.spv",
	fragPath = "tests/modelImageTint.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
