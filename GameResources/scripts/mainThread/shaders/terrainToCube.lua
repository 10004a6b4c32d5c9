-- The finest terrain level in the environment capture: "v0" (752 bytes) holds the six face views; the face drawn in 4 bytes of vertex push constants.
return {
	vertPath = "terrainToCube.vert.spv",
	fragPath = "terrain.frag.spv",
	options = {
		depth = "testAndMask",
		pushConstantsVertSize = 4,
	},
}
