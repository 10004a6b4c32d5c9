-- A coloured world UI shader mesh (UIObjectManager:addUIShaderMesh with 4 floats per vertex and
-- the attribute types {"vec3", "vec4"}): triangles in their vertex colours, tested against the
-- scene's depth.
return {
	vertPath = "uiShaderMesh.vert.spv",
	fragPath = "uiShaderMesh.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
	},
}
