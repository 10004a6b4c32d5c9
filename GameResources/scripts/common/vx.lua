-- common/vx: the module loader of every engine environment.
--
-- The engine runs `vx = require("common/vx")` when it builds an environment and from then on
-- loads every module through the global vxrequire(path). A module is loaded once per
-- environment: require keeps it in package.loaded.

local vx = {}

-- Loads the module at `path` (relative to the scripts folder, without ".lua") and returns what
-- require returns. Errors (missing file, error in the module) propagate to the caller.
function vxrequire(path)
	return require(path)
end

vx.require = vxrequire

-- One engine log line whose message is the text.
function vx.log(text)
	LuaEnvironment:log(tostring(text))
end

-- The global "log" of every environment.
log = vx.log

return vx
