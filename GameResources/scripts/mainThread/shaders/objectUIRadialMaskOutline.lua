-- The outline of a radially cut model view that renders x-ray.
return {
	vertPath = "modelViewOutline.vert.spv",
	fragPath = "objectUIRadialMaskOutline.frag.spv",
	options = {
		blendMode = "premultiplied",
	},
}
