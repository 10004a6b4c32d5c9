-- The game-object view's picture, cut out by its mask; the colours are premultiplied.
return {
	vertPath = "drawQuadTexturedNonPremultipledMasked.vert.spv",
	fragPath = "drawQuadTexturedNonPremultipledMasked.frag.spv",
	options = {
		blendMode = "nonPremultiplied",
	},
}
