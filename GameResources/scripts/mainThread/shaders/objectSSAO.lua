-- A game-object pipeline of the world scene (scene depth for ambient occlusion).
return {
	vertPath = "objectSSAO.vert.spv",
	fragPath = "objectDepthOnly.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
