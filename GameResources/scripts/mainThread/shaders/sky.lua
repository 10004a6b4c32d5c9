-- The sky dome of the main and reflection passes: "v0" (64 bytes, the view rotation), the camera block, the atmosphere constants, "f0" (36 bytes), the two atmosphere tables and the exposure.
return {
	vertPath = "sky.vert.spv",
	fragPath = "sky.frag.spv",
	options = {
		depth = "testOnly",
	},
}
