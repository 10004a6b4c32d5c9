-- mainThread/mainThreadParticleManagerInterface: the main thread scripts' side of particle emitters.
--
-- When a world loads, the engine makes its particle manager and calls setBridge with its
-- "ParticleManager" object and a table mapping every emitter type name to its index:
--
--   local particles = vxrequire("mainThread/mainThreadParticleManagerInterface")
--   local id = particles.bridge:addEmitter(particles.emitterTypes.smoke, position, rotation,
--                                          vec4(rate, lifetime, size, 0), false)
--   particles.bridge:removeEmitter(id)
--
-- Requests reach the particle thread at the next fixed step. Emitter ids are the main thread's own;
-- the logic thread numbers its emitters separately. The bridge belongs to the loaded world.

local mainThreadParticleManagerInterface = {}

mainThreadParticleManagerInterface.bridge = nil
mainThreadParticleManagerInterface.emitterTypes = {}

function mainThreadParticleManagerInterface:setBridge(bridge, emitterTypes)
	self.bridge = bridge
	self.emitterTypes = emitterTypes
end

return mainThreadParticleManagerInterface
