-- A radially cut model view's model drawn without depth test.
return {
	vertPath = "objectUI.vert.spv",
	fragPath = "objectUIRadialMask.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
