-- The colour view: the unit square scaled to the view's size in one colour. Bindings "v0" (the
-- 208-byte shader rectangle block) and the camera block.
return {
	vertPath = "colorView.vert.spv",
	fragPath = "colorView.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
