-- The sea without the water reflection: as "sea" without the reflection image.
return {
	vertPath = "sea.vert.spv",
	fragPath = "seaBasic.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
