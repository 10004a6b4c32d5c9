-- logicThread/particleManagerInterface: the logic thread scripts' side of particle emitters.
--
-- When the client world initialises, the engine calls setBridge with its "ParticleManager" object
-- and a table mapping every emitter type name to its index. Logic-thread modules reach them as
--
--   local particles = vxrequire("logicThread/particleManagerInterface")
--   local id = particles.bridge:addEmitter(particles.emitterTypes.smoke, position, rotation,
--                                          vec4(rate, lifetime, size, 0), false)
--   particles.bridge:updateEmitter(id, position, rotation, values, false)
--   particles.bridge:removeEmitter(id)
--
-- Requests are collected during a logic frame and reach the particle thread at its end. Emitter
-- ids are the logic thread's own; the main thread numbers its emitters separately.

local particleManagerInterface = {}

particleManagerInterface.bridge = nil
particleManagerInterface.emitterTypes = {}

function particleManagerInterface:setBridge(bridge, emitterTypes)
	self.bridge = bridge
	self.emitterTypes = emitterTypes
end

return particleManagerInterface
