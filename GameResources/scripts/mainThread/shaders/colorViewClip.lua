-- The colour view under a clipping ancestor: as colorView, discarding what lies outside the clip
-- rectangle of the block's clip matrix.
return {
	vertPath = "colorViewClip.vert.spv",
	fragPath = "colorViewClip.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
