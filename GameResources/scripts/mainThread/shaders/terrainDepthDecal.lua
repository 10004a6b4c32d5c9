-- The standing decals' depth pre-pass: "v0" (448 bytes), the camera block and the decal texture.
return {
	vertPath = "terrainDepthDecal.vert.spv",
	fragPath = "terrainDepthDecal.frag.spv",
	options = {
		depth = "testAndMask",
		blendMode = "premultiplied",
	},
}
