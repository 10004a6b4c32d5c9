-- Layered-target test pipeline of the colour targets whose geometry the clipper cuts: binding "v0";
-- every view writes its own index into red over the part of the target in front of the eye; the
-- layer drawn in 4 bytes of vertex push constants.
return {
	vertPath = "tests/viewIndexClipped.vert.spv",
	fragPath = "tests/viewIndexColour.frag.spv",
	options = {
		pushConstantsVertSize = 4,
	},
}
