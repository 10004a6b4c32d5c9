-- The halving, output and ping-pong passes of the ambient occlusion: bindings "f0" (the blur
-- scale) and the image blurred. Vertices are the unit square over the whole target.
return {
	vertPath = "finalOutputDrawQuad.vert.spv",
	fragPath = "postBlur.frag.spv",
}
