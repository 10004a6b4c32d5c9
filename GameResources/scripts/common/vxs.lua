-- common/vxs: Lua values to bytes and back, in the engine's 2 MiB buffer.
--
-- The one byte form of every environment, thread and peer. A value is self-delimiting; all
-- integers and doubles are little-endian:
--
--   00                         nil
--   01                         false
--   02                         true
--   03 d8                      number: the IEEE-754 double, exactly
--   04 n4 bytes[n]             string of n bytes (any bytes)
--   05 n4 value*n              array: a table whose keys are exactly 1..n (n >= 1), values in
--                              key order
--   06 n4 (key value)*n        any other table (the empty table is 06 00000000); keys ascending:
--                              false, true, numbers (numerically; -0 is written as 0), strings
--                              (bytewise), then vectors, matrices and tables (by their bytes)
--   07 d8*2                    vec2 (x, y)
--   08 d8*3                    vec3 (x, y, z)
--   09 d8*4                    vec4 (x, y, z, w)
--   0A d8*9                    mat3, column after column
--
-- Equal values give equal bytes (the bytes are used as database keys). Metatables are not
-- written. Nesting is limited to 200 levels (also on reading). Functions, userdata, threads and
-- other FFI values cannot be written.
--
-- unserialize reads data only: it checks every count and length against the bytes it may read
-- (the buffer's 2 MiB, or the length given as its second argument) and raises a Lua error on
-- malformed input.

local ffi = require("ffi")
local vxm = require("common/vxm")

local vxs = {}

local kCapacity = 2097152
local kMaxDepth = 200

local uint8Pointer = ffi.typeof("uint8_t *")
local constUint8Pointer = ffi.typeof("const uint8_t *")
local doublePointer = ffi.typeof("double *")
local uint32Pointer = ffi.typeof("uint32_t *")
local uintptr = ffi.typeof("uintptr_t")

local vec2, vec3, vec4, mat3 = vxm.types.vec2, vxm.types.vec3, vxm.types.vec4, vxm.types.mat3
local istype = ffi.istype
local ffistring = ffi.string
local ffcopy = ffi.copy
local type, next, rawget, rawset, pairs = type, next, rawget, rawset, pairs
local sort = table.sort
local format = string.format

assert(ffi.abi("le"), "common/vxs writes little-endian data and needs a little-endian machine")

local outBuffer = nil -- uint8_t * into the engine's buffer
local pos = 0

-- ---------------------------------------------------------------------------------------------
-- Writing

local function overflow()
	error(format("vxs: value too large for the %d-byte buffer", kCapacity), 0)
end

local function writeByte(b)
	if pos + 1 > kCapacity then overflow() end
	outBuffer[pos] = b
	pos = pos + 1
end

local function writeUint32(n)
	if pos + 4 > kCapacity then overflow() end
	ffi.cast(uint32Pointer, outBuffer + pos)[0] = n
	pos = pos + 4
end

local function writeDouble(d)
	if pos + 8 > kCapacity then overflow() end
	ffi.cast(doublePointer, outBuffer + pos)[0] = d
	pos = pos + 8
end

local function writeDoubles(tag, source, count)
	if pos + 1 + count * 8 > kCapacity then overflow() end
	outBuffer[pos] = tag
	ffcopy(outBuffer + pos + 1, source, count * 8)
	pos = pos + 1 + count * 8
end

-- The tag of a vector or matrix value and its count of doubles; nil for any other value.
local vectorDoubles = { [0x07] = 2, [0x08] = 3, [0x09] = 4, [0x0A] = 9 }
local function vectorTag(v)
	if istype(vec3, v) then return 0x08 end
	if istype(vec2, v) then return 0x07 end
	if istype(vec4, v) then return 0x09 end
	if istype(mat3, v) then return 0x0A end
	return nil
end

local writeValue

local keyRank = { boolean = 1, number = 2, string = 3, cdata = 4, table = 5 }

-- The bytes of a key that is not a boolean, number or string, written in the free part of the
-- buffer and read back.
local function encodedKey(cache, key, depth)
	local bytes = cache[key]
	if bytes == nil then
		local start = pos
		writeValue(key, depth)
		bytes = ffistring(outBuffer + start, pos - start)
		pos = start
		cache[key] = bytes
	end
	return bytes
end

local function writeTable(t, depth)
	local count = 0
	for _ in next, t do count = count + 1 end

	local isArray = count > 0
	if isArray then
		for i = 1, count do
			if rawget(t, i) == nil then
				isArray = false
				break
			end
		end
	end
	if isArray then
		writeByte(0x05)
		writeUint32(count)
		for i = 1, count do writeValue(rawget(t, i), depth) end
		return
	end

	local keys = {}
	local n = 0
	local needsBytes = false
	local firstKind = nil
	local oneKind = true
	for k in next, t do
		local kind = type(k)
		local rank = keyRank[kind]
		if not rank or (kind == "cdata" and not vectorTag(k)) then
			error("vxs: cannot serialize a table key of type " .. kind, 0)
		end
		if rank >= 4 then needsBytes = true end
		if firstKind == nil then firstKind = kind elseif kind ~= firstKind then oneKind = false end
		n = n + 1
		keys[n] = k
	end
	if oneKind and (firstKind == "string" or firstKind == "number") then
		sort(keys) -- Lua's < orders numbers numerically and strings bytewise
	else
		local cache = needsBytes and {} or nil
		sort(keys, function(a, b)
			local ta, tb = type(a), type(b)
			if ta ~= tb then return keyRank[ta] < keyRank[tb] end
			if ta == "number" or ta == "string" then return a < b end
			if ta == "boolean" then return (not a) and b end
			return encodedKey(cache, a, depth) < encodedKey(cache, b, depth)
		end)
	end
	writeByte(0x06)
	writeUint32(n)
	for i = 1, n do
		local k = keys[i]
		if k == 0 then
			writeByte(0x03)
			writeDouble(0) -- -0 and 0 are one key
		else
			writeValue(k, depth)
		end
		writeValue(rawget(t, k), depth)
	end
end

writeValue = function(v, depth)
	local kind = type(v)
	if kind == "number" then
		if pos + 9 > kCapacity then overflow() end
		outBuffer[pos] = 0x03
		ffi.cast(doublePointer, outBuffer + pos + 1)[0] = v
		pos = pos + 9
	elseif kind == "string" then
		local length = #v
		if pos + 5 + length > kCapacity then overflow() end
		outBuffer[pos] = 0x04
		ffi.cast(uint32Pointer, outBuffer + pos + 1)[0] = length
		ffcopy(outBuffer + pos + 5, v, length)
		pos = pos + 5 + length
	elseif kind == "table" then
		if depth >= kMaxDepth then
			error(format("vxs: tables nested deeper than %d levels (or a cycle)", kMaxDepth), 0)
		end
		writeTable(v, depth + 1)
	elseif kind == "boolean" then
		writeByte(v and 0x02 or 0x01)
	elseif kind == "nil" then
		writeByte(0x00)
	else
		local tag = kind == "cdata" and vectorTag(v)
		if not tag then error("vxs: cannot serialize a value of type " .. kind, 0) end
		writeDoubles(tag, v, vectorDoubles[tag])
	end
end

-- The tag that vectors and matrices are written with (0x07 vec2, 0x08 vec3, 0x09 vec4, 0x0A mat3),
-- nil for any other value: the engine's own writer of this form asks it for the FFI values it
-- meets.
vxs.vectorTag = vectorTag

-- Called once by the engine with a light userdata pointing at the environment's buffer.
function vxs:setOutputBuffer(buffer)
	outBuffer = ffi.cast(uint8Pointer, buffer)
end

-- Writes the value at the start of the buffer and returns the number of bytes.
function vxs.serialize(value)
	if outBuffer == nil then error("vxs: setOutputBuffer has not been called", 0) end
	pos = 0
	writeValue(value, 0)
	local written = pos
	pos = 0
	return written
end

-- ---------------------------------------------------------------------------------------------
-- Reading

local input = nil -- const uint8_t *
local limit = 0   -- bytes that may be read
local at = 0

local function truncated()
	error(format("vxs: malformed data: truncated at byte %d", at), 0)
end

local function readUint32()
	if at + 4 > limit then truncated() end
	local b = input
	local n = b[at] + b[at + 1] * 256 + b[at + 2] * 65536 + b[at + 3] * 16777216
	at = at + 4
	return n
end

local doubleScratch = ffi.new("double[9]")

local function readDoubles(count)
	if at + count * 8 > limit then truncated() end
	ffcopy(doubleScratch, input + at, count * 8)
	at = at + count * 8
	return doubleScratch
end

-- A vector or matrix copied bit for bit.
local function readStruct(ctype, size)
	if at + size > limit then truncated() end
	local v = ctype()
	ffcopy(v, input + at, size)
	at = at + size
	return v
end

local readValue

readValue = function(depth)
	if at + 1 > limit then truncated() end
	local tag = input[at]
	at = at + 1
	if tag == 0x03 then
		return readDoubles(1)[0]
	elseif tag == 0x04 then
		local length = readUint32()
		if at + length > limit then truncated() end
		local s = ffistring(input + at, length)
		at = at + length
		return s
	elseif tag == 0x05 or tag == 0x06 then
		if depth >= kMaxDepth then
			error(format("vxs: malformed data: tables nested deeper than %d levels", kMaxDepth), 0)
		end
		local count = readUint32()
		local t = {}
		if tag == 0x05 then
			-- Every value takes at least one byte.
			if count > limit - at then truncated() end
			for i = 1, count do
				local v = readValue(depth + 1)
				if v == nil then
					error(format("vxs: malformed data: nil in an array at byte %d", at), 0)
				end
				t[i] = v
			end
		else
			if count * 2 > limit - at then truncated() end
			for _ = 1, count do
				local keyAt = at
				local k = readValue(depth + 1)
				if k == nil or k ~= k then
					error(format("vxs: malformed data: invalid table key at byte %d", keyAt), 0)
				end
				local v = readValue(depth + 1)
				if rawget(t, k) ~= nil then
					error(format("vxs: malformed data: repeated table key at byte %d", keyAt), 0)
				end
				rawset(t, k, v)
			end
		end
		return t
	elseif tag == 0x00 then
		return nil
	elseif tag == 0x01 then
		return false
	elseif tag == 0x02 then
		return true
	elseif tag == 0x07 then
		return readStruct(vec2, 16)
	elseif tag == 0x08 then
		return readStruct(vec3, 24)
	elseif tag == 0x09 then
		return readStruct(vec4, 32)
	elseif tag == 0x0A then
		return readStruct(mat3, 72)
	end
	error(format("vxs: malformed data: unknown tag 0x%02x at byte %d", tag, at - 1), 0)
end

-- Reads one value from `buffer` (a light userdata). Reads stay within `length` bytes when it is
-- given, else within the engine's buffer; any other memory needs its length.
function vxs.unserialize(buffer, length)
	if type(buffer) ~= "userdata" then
		error("vxs: unserialize expects a light userdata, got " .. type(buffer), 0)
	end
	local isOutputBuffer = outBuffer ~= nil
		and ffi.cast(uintptr, buffer) == ffi.cast(uintptr, outBuffer)
	if length == nil then
		if not isOutputBuffer then error("vxs: unserialize needs the length of this memory", 0) end
		length = kCapacity
	end
	if type(length) ~= "number" or length < 0 or length ~= length
			or (isOutputBuffer and length > kCapacity) then
		error("vxs: invalid length for unserialize", 0)
	end
	input = ffi.cast(constUint8Pointer, buffer)
	limit = length
	at = 0
	local ok, result = pcall(readValue, 0)
	input = nil
	if not ok then error(result, 0) end
	return result
end

return vxs
