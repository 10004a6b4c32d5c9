-- The x-ray copy of text: drawn first, without depth test and faint, reading the main text
-- drawable's "v0".
return {
	vertPath = "texturedVertColored.vert.spv",
	fragPath = "texturedVertColoredXRay.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
