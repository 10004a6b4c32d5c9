-- Test pipeline of the scene depth the SSAO pass reads: binding "v0" (where the step lies, the
-- depth left of it and from it on), over the unit square.
return {
	vertPath = "finalOutputDrawQuad.vert.spv",
	fragPath = "tests/depthStep.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
