-- The game-object view's picture under a clipping ancestor.
return {
	vertPath = "drawQuadTexturedNonPremultipledMaskedClip.vert.spv",
	fragPath = "drawQuadTexturedNonPremultipledMaskedClip.frag.spv",
	options = {
		blendMode = "nonPremultiplied",
	},
}
