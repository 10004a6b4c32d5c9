-- The globe view's planet: the preview mesh (36-byte vertices, the current mesh on binding 0 and
-- the one it morphs from on binding 1) coloured from the material texture "mat" through the face
-- index image "mi" and shaded by "mb". Bindings: "v0" (176 bytes), the camera block, the
-- atmosphere block, "f0" (16 bytes), "t0", "t1", "t2", "mat", "mi", "mb".
return {
	vertPath = "globeView.vert.spv",
	fragPath = "globeView.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testAndMask",
	},
}
