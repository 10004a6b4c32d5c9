-- A model view's model drawn without depth test.
return {
	vertPath = "objectUI.vert.spv",
	fragPath = "objectUI.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
