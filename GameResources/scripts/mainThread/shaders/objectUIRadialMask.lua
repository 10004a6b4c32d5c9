-- A model view's model cut radially by its fraction.
return {
	vertPath = "objectUI.vert.spv",
	fragPath = "objectUIRadialMask.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testAndMask",
	},
}
