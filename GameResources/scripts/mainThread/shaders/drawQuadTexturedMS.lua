-- The window's mirror of a VR eye image: bindings "v0" and the eye image.
return {
	vertPath = "drawQuadTexturedMS.vert.spv",
	fragPath = "drawQuadTexturedMS.frag.spv",
}
