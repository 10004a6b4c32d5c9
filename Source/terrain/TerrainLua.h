#pragma once
// The terrain's script classes "TerrainFaceVert", "TerrainFace" and "Terrain" (registered by
// Terrain::registerLuaClasses) and the helper that puts faces into script arrays.

#include "scripting/bind/LuaRef.h"

struct TerrainFace;

// table[key] = the face as a TerrainFace value that does not own it (nil for null).
void luaTableSetTerrainFace(vxbind::TableItem item, TerrainFace* face);
