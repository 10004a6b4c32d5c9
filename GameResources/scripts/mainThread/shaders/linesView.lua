-- The lines view: each pair of points one line, points in the view's unit square ((0, 0) its lower
-- left, (1, 1) its upper right), in the view's colour. Same block and shaders as the colour view.
return {
	vertPath = "colorView.vert.spv",
	fragPath = "colorView.frag.spv",
	options = {
		blendMode = "premultiplied",
		topology = "lines",
	},
}
