-- A radially cut model view's model under a clipping ancestor.
return {
	vertPath = "objectUIClip.vert.spv",
	fragPath = "objectUIRadialMaskClip.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testAndMask",
	},
}
