-- Layered-target test pipeline of the depth targets: binding "v0" (depth per view); every view
-- writes a depth of its own; the layer drawn in 4 bytes of vertex push constants.
return {
	vertPath = "tests/viewIndex.vert.spv",
	fragPath = "tests/depthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
