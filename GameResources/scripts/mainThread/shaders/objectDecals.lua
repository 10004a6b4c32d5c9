-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectDecals.vert.spv",
	fragPath = "objectDecalsLit.frag.spv",
	options = {
		depth = "testOnly",
	},
}
