-- The faint copy of a game-object view's picture, reading the main quad's block.
return {
	vertPath = "drawQuadTexturedNonPremultipledMasked.vert.spv",
	fragPath = "drawQuadTexturedNonPremultipledMaskedXRay.frag.spv",
	options = {
		blendMode = "nonPremultiplied",
	},
}
