-- The ambient occlusion pass: bindings "f0" (projection, its inverse, the depth's size), the
-- scene depth and "t1", the random-direction noise. Vertices are the unit square over the target.
return {
	vertPath = "finalOutputDrawQuad.vert.spv",
	fragPath = "ssao.frag.spv",
}
