-- A game-object pipeline of the world scene (lit).
return {
	vertPath = "objectDecalsBoned.vert.spv",
	fragPath = "objectDecalsLit.frag.spv",
	options = {
		depth = "testOnly",
	},
}
