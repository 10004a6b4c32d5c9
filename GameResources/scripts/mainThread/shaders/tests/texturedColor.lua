-- Pipeline of the renderer tests' drawable: bindings "v0" (vertex colour), the camera block and
-- one texture; vertices of two floats of position and two of texture coordinates.
return {
	vertPath = "tests/texturedColor.vert.spv",
	fragPath = "tests/texturedColor.frag.spv",
}
