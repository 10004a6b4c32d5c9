-- The final output draw into the swapchain image: bindings the main render target and the bloom
-- output.
return {
	vertPath = "finalOutputDrawQuad.vert.spv",
	fragPath = "finalOutputDrawQuad.frag.spv",
}
