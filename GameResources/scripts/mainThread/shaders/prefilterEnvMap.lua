-- One level of the prefiltered environment cube, six faces in one multiview pass: the face matrices, the level, the environment capture; 16 bytes of push constants (the up direction, the blend factor), then the face drawn (the vertex stage's, at 16).
return {
	vertPath = "prefilterEnvMap.vert.spv",
	fragPath = "prefilterEnvMap.frag.spv",
	options = {
		blendMode = "premultiplied",
		pushConstantsVertSize = 20,
		pushConstantsFragSize = 16,
	},
}
