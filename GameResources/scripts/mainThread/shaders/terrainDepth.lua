-- The terrain's depth pre-pass: "v0" (368 bytes) and the camera block; the colour is kept.
return {
	vertPath = "terrainDepth.vert.spv",
	fragPath = "depthPrepass.frag.spv",
	options = {
		depth = "testAndMask",
		blendMode = "premultiplied",
	},
}
