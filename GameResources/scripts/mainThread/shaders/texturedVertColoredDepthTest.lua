-- Text tested against the depth of the scene drawn before it (it writes no depth itself).
return {
	vertPath = "texturedVertColored.vert.spv",
	fragPath = "texturedVertColored.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
