-- A model view's model under a clipping ancestor.
return {
	vertPath = "objectUIClip.vert.spv",
	fragPath = "objectUIClip.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testAndMask",
	},
}
