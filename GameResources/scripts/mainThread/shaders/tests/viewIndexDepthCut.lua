-- Layered-target test pipeline of the depth targets whose geometry the far and near planes cut in the
-- views named by binding "v0"; the others write a depth of their own. The layer drawn in 4 bytes of
-- vertex push constants.
return {
	vertPath = "tests/viewIndexDepthCut.vert.spv",
	fragPath = "tests/depthOnly.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
