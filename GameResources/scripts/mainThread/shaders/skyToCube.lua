-- The sky dome in the environment capture: "v0" (464 bytes: the cube projection, the six inverse face views, the eye); the face drawn in 4 bytes of vertex push constants.
return {
	vertPath = "skyToCube.vert.spv",
	fragPath = "sky.frag.spv",
	options = {
		depth = "testOnly",
		pushConstantsVertSize = 4,
	},
}
