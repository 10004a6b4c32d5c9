-- The star field as points: "v0" (68 bytes: rotation, star scale), the camera block, "f0" (the pass type), the star image and the exposure.
return {
	vertPath = "stars.vert.spv",
	fragPath = "stars.frag.spv",
	options = {
		depth = "testOnly",
		blendMode = "additive",
		topology = "points",
	},
}
