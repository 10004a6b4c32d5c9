-- A game-object pipeline of the world scene (depth only).
return {
	vertPath = "objectDecalsInstancedDepth.vert.spv",
	fragPath = "objectDecalsDepth.frag.spv",
	options = {
		depth = "testOnly",
		pushConstantsVertSize = 16,
	},
}
