-- Textured quads cut off outside a clip rectangle: as drawQuadTextured, with the clip transform at
-- the end of the quad block.
return {
	vertPath = "drawQuadTexturedClip.vert.spv",
	fragPath = "drawQuadTexturedClip.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
