-- A model view's model in its tree's pass, depth tested.
return {
	vertPath = "objectUI.vert.spv",
	fragPath = "objectUI.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testAndMask",
	},
}
