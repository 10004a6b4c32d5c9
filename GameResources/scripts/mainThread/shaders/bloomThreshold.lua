-- The first bloom pass: the bright part of the main render target into the full-size threshold
-- target. Binding: the main render target. Vertices are the unit square over the whole target.
return {
	vertPath = "finalOutputDrawQuad.vert.spv",
	fragPath = "bloomThreshold.frag.spv",
}
