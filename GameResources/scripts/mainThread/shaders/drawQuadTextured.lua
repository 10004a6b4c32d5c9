-- Textured quads of the image and render-target views: bindings "v0" (the quad block), the camera
-- block and the texture; vertices are the unit square.
return {
	vertPath = "drawQuadTextured.vert.spv",
	fragPath = "drawQuadTextured.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
