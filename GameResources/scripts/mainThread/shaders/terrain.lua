-- The finest terrain level, lit: "v0" (368 bytes), the camera block, then the lit sequence of the lighting manager's resources, the terrain colour and detail normal textures.
return {
	vertPath = "terrain.vert.spv",
	fragPath = "terrain.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
