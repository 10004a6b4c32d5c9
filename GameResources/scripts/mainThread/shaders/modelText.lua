-- Lit material text, tested against the depth of the scene (VR).
return {
	vertPath = "modelText.vert.spv",
	fragPath = "modelText.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
