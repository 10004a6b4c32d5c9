#pragma once
// The start of every game object's Lua table, shared by the server's and the client's objects
// (their pushLuaTable adds what is their own after it). Called on the thread that owns the
// object's manager.

#include "scripting/bind/LuaRef.h"

class GameObject;

// A new table in the manager's Lua state with, in this order: "uniqueID" (hexadecimal text),
// "objectTypeIndex", "modelIndex", "rotation", "scale", "renderType", "detailLevel", "stored",
// "normalizedPos", "dynamicPhysics", "pos".
LuaRef newGameObjectLuaTable(const GameObject& object);
