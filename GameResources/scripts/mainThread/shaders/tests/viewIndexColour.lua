-- Multiview test pipeline of the colour targets: binding "v0" (depth per view); every view
-- writes its own index into red.
return {
	vertPath = "tests/viewIndex.vert.spv",
	fragPath = "tests/viewIndexColour.frag.spv",
}
