-- The lines view under a clipping ancestor.
return {
	vertPath = "colorViewClip.vert.spv",
	fragPath = "colorViewClip.frag.spv",
	options = {
		blendMode = "premultiplied",
		topology = "lines",
	},
}
