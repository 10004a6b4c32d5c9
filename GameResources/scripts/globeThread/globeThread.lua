-- globeThread/globeThread: the scripts' side of the globe preview thread, which draws the planet
-- of a seed on the world-creation screen. The thread hands this module its bridge (the class
-- "GlobeThread", which has no members) once, when its Lua state is set up; the thread's
-- "TerrainFaceVert" objects (uniqueID, pos, normalizedVert, altitude, baseType and material, all
-- writable, plus getExtraData and getSharedState) reach the world-generation scripts it runs.

local globeThread = {
	bridge = nil,
}

function globeThread:setBridge(bridge)
	self.bridge = bridge
end

return globeThread
