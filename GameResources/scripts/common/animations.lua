-- common/animations: the animations of the game's animated models, by the indices both threads
-- use. The main thread adds one animation group per entry of `groups`, in order, when a world
-- loads ("mainThread/creatureAnimations"); the logic thread picks what each animated object plays
-- ("logicThread/creatureAnimations") by the group's index and the animation's.
--
-- The model files hold their poses as key frames one second apart (frame 1 at one second); a
-- group's key frames name them by that 1-based number.

local animations = {}

animations.groups = {
	{
		name = "walker",
		modelName = "walkerWithHat",
		-- "idle": the rest pose (frame 1). "walk": the rest pose, the left leg forward, the rest
		-- pose, the right leg forward, 0.2 s each; a foot comes down as each leg is forward.
		animations = { idle = 1, walk = 2 },
		footfallFrames = { [2] = true, [4] = true },
		keyframes = {
			{ { 1, 1.0 } },
			{ { 1, 0.2 }, { 2, 0.2 }, { 3, 0.2 }, { 4, 0.2 } },
		},
	},
}

animations.groupIndexByName = {}
for index, group in ipairs(animations.groups) do
	animations.groupIndexByName[group.name] = index
end

return animations
