-- The materials of terrain and models.
--
-- material:materials() returns the array the engine reads once per thread: each entry has a
-- "key", a "color" (vec3, 0-1), a "roughness" (0-1) and a "metal" value (metal when above 0.5),
-- and optionally a second colour ("colorB", "roughnessB", "metalB"), a "decal" marker and an
-- "edgeDecal" (texture locations as vec4 (u0, v0, u1, v1) in the decal atlas, a vec2 "size" in
-- metres and "discardFaces"). Terrain types and models name materials by key; the engine keeps a
-- material's 1-based position in this array as its index, so new materials go at the end.

local vxm = vxrequire("common/vxm")
local vec2, vec3, vec4 = vxm.vec2, vxm.vec3, vxm.vec4

local material = {}

-- Shared edge decal sets: tufts along grass edges, pebbles along gravel and sand, snow drifts.
local grassEdge = {
  textureLocations = { vec4(0.0, 0.0, 0.25, 0.25), vec4(0.25, 0.0, 0.5, 0.25), vec4(0.5, 0.0, 0.75, 0.25) },
  size = vec2(0.6, 0.35),
  discardFaces = false,
}
local dryGrassEdge = {
  textureLocations = { vec4(0.75, 0.0, 1.0, 0.25), vec4(0.0, 0.25, 0.25, 0.5) },
  size = vec2(0.5, 0.3),
  discardFaces = false,
}
local pebbleEdge = {
  textureLocations = { vec4(0.25, 0.25, 0.5, 0.5), vec4(0.5, 0.25, 0.75, 0.5) },
  size = vec2(0.4, 0.15),
  discardFaces = true,
}
local snowEdge = {
  textureLocations = { vec4(0.75, 0.25, 1.0, 0.5) },
  size = vec2(0.8, 0.25),
  discardFaces = true,
}

local materialList = {
  -- Water and ice
  { key = "water",        color = vec3(0.05, 0.20, 0.30), roughness = 0.05, metal = 0.0 },
  { key = "shallowWater", color = vec3(0.10, 0.35, 0.40), roughness = 0.08, metal = 0.0 },
  { key = "ice",          color = vec3(0.75, 0.85, 0.92), roughness = 0.15, metal = 0.0,
    colorB = vec3(0.65, 0.78, 0.88) },

  -- Bare ground
  { key = "sand",     color = vec3(0.78, 0.70, 0.50), roughness = 0.90, metal = 0.0,
    colorB = vec3(0.70, 0.62, 0.44), edgeDecal = pebbleEdge },
  { key = "redSand",  color = vec3(0.70, 0.42, 0.26), roughness = 0.90, metal = 0.0,
    colorB = vec3(0.62, 0.36, 0.22), edgeDecal = pebbleEdge },
  { key = "dirt",     color = vec3(0.36, 0.26, 0.18), roughness = 0.95, metal = 0.0,
    colorB = vec3(0.30, 0.22, 0.15) },
  { key = "mud",      color = vec3(0.24, 0.18, 0.12), roughness = 0.55, metal = 0.0 },
  { key = "clay",     color = vec3(0.58, 0.36, 0.24), roughness = 0.85, metal = 0.0 },
  { key = "gravel",   color = vec3(0.48, 0.46, 0.43), roughness = 0.95, metal = 0.0,
    edgeDecal = pebbleEdge },

  -- Rock
  { key = "rock",      color = vec3(0.42, 0.40, 0.38), roughness = 0.80, metal = 0.0,
    colorB = vec3(0.36, 0.35, 0.34), roughnessB = 0.70 },
  { key = "darkRock",  color = vec3(0.22, 0.21, 0.21), roughness = 0.75, metal = 0.0 },
  { key = "limestone", color = vec3(0.72, 0.69, 0.62), roughness = 0.85, metal = 0.0 },
  { key = "redRock",   color = vec3(0.55, 0.30, 0.20), roughness = 0.80, metal = 0.0 },

  -- Plants
  { key = "grass",     color = vec3(0.22, 0.40, 0.12), roughness = 1.0, metal = 0.0,
    colorB = vec3(0.40, 0.42, 0.16), edgeDecal = grassEdge },
  { key = "dryGrass",  color = vec3(0.55, 0.50, 0.28), roughness = 1.0, metal = 0.0,
    colorB = vec3(0.62, 0.55, 0.30), edgeDecal = dryGrassEdge },
  { key = "forestFloor", color = vec3(0.20, 0.25, 0.12), roughness = 1.0, metal = 0.0,
    colorB = vec3(0.38, 0.28, 0.14) },
  { key = "tundra",    color = vec3(0.40, 0.42, 0.30), roughness = 1.0, metal = 0.0 },
  { key = "leaf",      color = vec3(0.18, 0.36, 0.10), roughness = 0.70, metal = 0.0,
    colorB = vec3(0.70, 0.45, 0.12), decal = true },
  { key = "bark",      color = vec3(0.30, 0.22, 0.15), roughness = 0.95, metal = 0.0 },
  { key = "wood",      color = vec3(0.55, 0.40, 0.25), roughness = 0.75, metal = 0.0 },

  -- Snow
  { key = "snow",      color = vec3(0.92, 0.94, 0.97), roughness = 0.60, metal = 0.0,
    colorB = vec3(0.85, 0.88, 0.93), edgeDecal = snowEdge },

  -- Worked materials for models
  { key = "stoneBlock", color = vec3(0.60, 0.58, 0.55), roughness = 0.85, metal = 0.0 },
  { key = "brick",      color = vec3(0.55, 0.25, 0.18), roughness = 0.90, metal = 0.0 },
  { key = "thatch",     color = vec3(0.65, 0.55, 0.30), roughness = 1.0, metal = 0.0, decal = true },
  { key = "cloth",      color = vec3(0.70, 0.65, 0.55), roughness = 0.95, metal = 0.0 },
  { key = "copper",     color = vec3(0.95, 0.64, 0.54), roughness = 0.35, metal = 1.0,
    colorB = vec3(0.45, 0.70, 0.60), roughnessB = 0.80, metalB = 0.0 },
  { key = "bronze",     color = vec3(0.80, 0.50, 0.25), roughness = 0.40, metal = 1.0 },
  { key = "iron",       color = vec3(0.56, 0.57, 0.58), roughness = 0.50, metal = 1.0,
    colorB = vec3(0.45, 0.25, 0.15), roughnessB = 0.90, metalB = 0.0 },
  { key = "gold",       color = vec3(1.00, 0.77, 0.34), roughness = 0.25, metal = 1.0 },
  { key = "glass",      color = vec3(0.80, 0.88, 0.90), roughness = 0.05, metal = 0.0 },
}

function material:materials()
  return materialList
end

return material
