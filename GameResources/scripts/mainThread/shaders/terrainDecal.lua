-- Standing decals on the terrain: "v0" (448 bytes), the camera block, the lit sequence, the decal texture and the ambient occlusion.
return {
	vertPath = "terrainDecal.vert.spv",
	fragPath = "terrainDecal.frag.spv",
	options = {
		depth = "testAndMask",
	},
}
