-- The terrain map view: cells of terrain (24-byte vertices: position, normal, packed material).
-- Bindings "v0" (the 144-byte map block) and the camera block.
return {
	vertPath = "terrainMapView.vert.spv",
	fragPath = "terrainMapView.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
