-- One level of the prefiltered environment cube, six faces in one multiview pass: the face matrices, the level, the environment capture; 16 bytes of push constants (the up direction, the blend factor).
return {
	vertPath = "prefilterEnvMap.vert.spv",
	fragPath = "prefilterEnvMap.frag.spv",
	options = {
		blendMode = "premultiplied",
		pushConstantsFragSize = 16,
	},
}
