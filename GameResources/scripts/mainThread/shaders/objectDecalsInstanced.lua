-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectDecalsInstanced.vert.spv",
	fragPath = "objectDecalsLit.frag.spv",
	options = {
		depth = "testOnly",
		pushConstantsVertSize = 16,
	},
}
