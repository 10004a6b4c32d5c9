-- The outline of a terrain vertex's cell (UITerrainMeshRenderer): each pair of vertices one line,
-- drawn over the terrain, tested against its depth.
return {
	vertPath = "uiTerrainMesh.vert.spv",
	fragPath = "uiTerrainMesh.frag.spv",
	options = {
		topology = "lines",
		depth = "testOnly",
	},
}
