-- common/vxm: double-precision vectors and matrices.
--
-- vec2, vec3, vec4 and mat3 are LuaJIT FFI structs whose memory is exactly their doubles (x, y,
-- z, w; a matrix as nine doubles, column after column), so the engine reads them directly from
-- the value's memory. The p2* helpers build a value from a light userdata that points at the
-- engine's doubles; they copy the numbers at once (the pointer is only valid during the call).

local ffi = require("ffi")

local vxm = {}

if not pcall(ffi.typeof, "vxm_vec2") then
	ffi.cdef([[
		typedef struct { double x, y; } vxm_vec2;
		typedef struct { double x, y, z; } vxm_vec3;
		typedef struct { double x, y, z, w; } vxm_vec4;
		typedef struct { double m[9]; } vxm_mat3;
	]])
end

local sqrt = math.sqrt

local vec2Methods, vec3Methods, vec4Methods, mat3Methods = {}, {}, {}, {}
local vec2, vec3, vec4, mat3

local function isNumber(v) return type(v) == "number" end

vec2 = ffi.metatype("vxm_vec2", {
	__index = vec2Methods,
	__add = function(a, b) return vec2(a.x + b.x, a.y + b.y) end,
	__sub = function(a, b) return vec2(a.x - b.x, a.y - b.y) end,
	__mul = function(a, b)
		if isNumber(a) then return vec2(a * b.x, a * b.y) end
		if isNumber(b) then return vec2(a.x * b, a.y * b) end
		return vec2(a.x * b.x, a.y * b.y)
	end,
	__div = function(a, b) return vec2(a.x / b, a.y / b) end,
	__unm = function(a) return vec2(-a.x, -a.y) end,
	__eq = function(a, b) return ffi.istype(vec2, b) and a.x == b.x and a.y == b.y end,
	__tostring = function(a) return string.format("vec2(%.17g, %.17g)", a.x, a.y) end,
})

vec3 = ffi.metatype("vxm_vec3", {
	__index = vec3Methods,
	__add = function(a, b) return vec3(a.x + b.x, a.y + b.y, a.z + b.z) end,
	__sub = function(a, b) return vec3(a.x - b.x, a.y - b.y, a.z - b.z) end,
	__mul = function(a, b)
		if isNumber(a) then return vec3(a * b.x, a * b.y, a * b.z) end
		if isNumber(b) then return vec3(a.x * b, a.y * b, a.z * b) end
		return vec3(a.x * b.x, a.y * b.y, a.z * b.z)
	end,
	__div = function(a, b) return vec3(a.x / b, a.y / b, a.z / b) end,
	__unm = function(a) return vec3(-a.x, -a.y, -a.z) end,
	__eq = function(a, b) return ffi.istype(vec3, b) and a.x == b.x and a.y == b.y and a.z == b.z end,
	__tostring = function(a) return string.format("vec3(%.17g, %.17g, %.17g)", a.x, a.y, a.z) end,
})

vec4 = ffi.metatype("vxm_vec4", {
	__index = vec4Methods,
	__add = function(a, b) return vec4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w) end,
	__sub = function(a, b) return vec4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w) end,
	__mul = function(a, b)
		if isNumber(a) then return vec4(a * b.x, a * b.y, a * b.z, a * b.w) end
		if isNumber(b) then return vec4(a.x * b, a.y * b, a.z * b, a.w * b) end
		return vec4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w)
	end,
	__unm = function(a) return vec4(-a.x, -a.y, -a.z, -a.w) end,
	__eq = function(a, b)
		return ffi.istype(vec4, b) and a.x == b.x and a.y == b.y and a.z == b.z and a.w == b.w
	end,
	__tostring = function(a)
		return string.format("vec4(%.17g, %.17g, %.17g, %.17g)", a.x, a.y, a.z, a.w)
	end,
})

-- mat3(c0r0, c0r1, c0r2, c1r0, ...): nine numbers column after column; mat3() is the identity.
mat3 = ffi.metatype("vxm_mat3", {
	__index = mat3Methods,
	__mul = function(a, b)
		if ffi.istype(vec3, b) then
			local m = a.m
			return vec3(m[0] * b.x + m[3] * b.y + m[6] * b.z,
				m[1] * b.x + m[4] * b.y + m[7] * b.z,
				m[2] * b.x + m[5] * b.y + m[8] * b.z)
		end
		local r = mat3()
		for c = 0, 2 do
			for row = 0, 2 do
				local s = 0
				for k = 0, 2 do s = s + a.m[k * 3 + row] * b.m[c * 3 + k] end
				r.m[c * 3 + row] = s
			end
		end
		return r
	end,
	__eq = function(a, b)
		if not ffi.istype(mat3, b) then return false end
		for i = 0, 8 do if a.m[i] ~= b.m[i] then return false end end
		return true
	end,
	__tostring = function(a)
		local parts = {}
		for i = 0, 8 do parts[i + 1] = string.format("%.17g", a.m[i]) end
		return "mat3(" .. table.concat(parts, ", ") .. ")"
	end,
})

local identity = { 1, 0, 0, 0, 1, 0, 0, 0, 1 }
local function newMat3(...)
	local n = select("#", ...)
	local r = mat3()
	if n == 0 then
		for i = 0, 8 do r.m[i] = identity[i + 1] end
	else
		for i = 0, 8 do r.m[i] = select(i + 1, ...) or 0 end
	end
	return r
end

function vec2Methods.dot(a, b) return a.x * b.x + a.y * b.y end
function vec2Methods.length(a) return sqrt(a.x * a.x + a.y * a.y) end

function vec3Methods.dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z end
function vec3Methods.cross(a, b)
	return vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x)
end
function vec3Methods.length(a) return sqrt(a.x * a.x + a.y * a.y + a.z * a.z) end
function vec3Methods.normalize(a)
	local l = sqrt(a.x * a.x + a.y * a.y + a.z * a.z)
	if l == 0 then return vec3(0, 0, 0) end
	return vec3(a.x / l, a.y / l, a.z / l)
end

function vec4Methods.dot(a, b) return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w end

function mat3Methods.get(a, column, row) return a.m[column * 3 + row] end
function mat3Methods.transpose(a)
	local m = a.m
	return newMat3(m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8])
end

vxm.vec2 = function(x, y) return vec2(x or 0, y or 0) end
vxm.vec3 = function(x, y, z) return vec3(x or 0, y or 0, z or 0) end
vxm.vec4 = function(x, y, z, w) return vec4(x or 0, y or 0, z or 0, w or 0) end
vxm.mat3 = newMat3

function vxm.isVec2(v) return ffi.istype(vec2, v) end
function vxm.isVec3(v) return ffi.istype(vec3, v) end
function vxm.isVec4(v) return ffi.istype(vec4, v) end
function vxm.isMat3(v) return ffi.istype(mat3, v) end

-- The engine's helpers: a light userdata pointing at 2, 3, 4 or 9 doubles, copied bit for bit.
local function copyFromPointer(ctype)
	local bytes = ffi.sizeof(ctype)
	return function(p)
		local v = ctype()
		ffi.copy(v, p, bytes)
		return v
	end
end
vxm.p2vec2 = copyFromPointer(vec2)
vxm.p2vec3 = copyFromPointer(vec3)
vxm.p2vec4 = copyFromPointer(vec4)
vxm.p2mat3 = copyFromPointer(mat3)

-- The FFI types, for modules that encode vectors (common/vxs).
vxm.types = { vec2 = vec2, vec3 = vec3, vec4 = vec4, mat3 = mat3 }

return vxm
