-- Text of the text views: glyph quads with texture coordinates and colours, the font's atlas as
-- "t0". Bindings "v0" (model matrix and colour, 80 bytes), the camera block and the atlas.
return {
	vertPath = "texturedVertColored.vert.spv",
	fragPath = "texturedVertColored.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
