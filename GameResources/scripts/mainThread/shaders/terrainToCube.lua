-- The finest terrain level in the environment capture: "v0" (752 bytes) holds the six face views.
return {
	vertPath = "terrainToCube.vert.spv",
	fragPath = "terrain.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
