-- The globe view's rivers: two vertices per segment on the globe's frame. Bindings as the globe's
-- without the three face textures.
return {
	vertPath = "globeViewRiver.vert.spv",
	fragPath = "globeViewRiver.frag.spv",
	options = {
		blendMode = "premultiplied",
		depth = "testOnly",
		topology = "lines",
	},
}
