-- Lit material text drawn over everything before it.
return {
	vertPath = "modelText.vert.spv",
	fragPath = "modelText.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
