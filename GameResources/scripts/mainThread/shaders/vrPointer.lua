-- The VR pointer and teleport rays: "v0" (80 bytes: model matrix, colour) and the camera block.
return {
	vertPath = "vrPointer.vert.spv",
	fragPath = "vrPointer.frag.spv",
	options = {
		blendMode = "premultiplied",
		topology = "lines",
	},
}
