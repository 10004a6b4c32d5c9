-- The VR pointer's hit point: as "vrPointer", drawn as one point.
return {
	vertPath = "vrPointer.vert.spv",
	fragPath = "vrPointer.frag.spv",
	options = {
		blendMode = "premultiplied",
		topology = "points",
	},
}
