-- mainThread/audio: the scripts' side of the sound system.
--
-- The engine calls setBridge with its "VXAudio" object at start-up and again after every rebuild
-- of the main-thread Lua environment. Other main-thread modules reach the sound system through
-- audio.bridge:
--
--   local audio = vxrequire("mainThread/audio")
--   local chime = audio.bridge:loadSound2D("sounds/chime.wav")
--   chime:play(1.0, 1.0)
--
-- Sounds loaded before a rebuild are gone after it (songs stay): load them again from the new
-- bridge.

local audio = {}

audio.bridge = nil

function audio:setBridge(bridge)
	self.bridge = bridge
end

return audio
