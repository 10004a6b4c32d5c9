-- The sea with the water reflection: "v0" (448 bytes), the camera block, the lit sequence with "f0" of 228 bytes, the reflection image and the water noise.
return {
	vertPath = "sea.vert.spv",
	fragPath = "sea.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
