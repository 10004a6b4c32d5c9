-- The one-texel exposure: "f0" (32 bytes), the last exposure and the prefiltered environment.
return {
	vertPath = "exposure.vert.spv",
	fragPath = "exposure.frag.spv",
	options = {

	},
}
