-- Layered-target test pipeline of the colour targets: binding "v0" (depth per view); every view
-- writes its own index into red; the layer drawn in 4 bytes of vertex push constants.
return {
	vertPath = "tests/viewIndex.vert.spv",
	fragPath = "tests/viewIndexColour.frag.spv",
	options = {
		pushConstantsVertSize = 4,
	},
}
