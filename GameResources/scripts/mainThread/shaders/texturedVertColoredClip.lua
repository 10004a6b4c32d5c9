-- Text under a clipping ancestor: "v0" holds the model matrix, the clip matrix and the colour
-- (144 bytes); glyphs are cut off outside the clip rectangle.
return {
	vertPath = "texturedVertColoredClip.vert.spv",
	fragPath = "texturedVertColoredClip.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
