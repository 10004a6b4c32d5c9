#pragma once
// Reading the scripts' world-generation option table into the fixed block handed to the native
// libraries (native/include/WorldGenOptions.h).

#include <string>

#include "WorldGenOptions.h"

struct lua_State;

// Builds the option block from the Lua table at stack `tableIndex` of L (0, or a value that is
// nil, for no table: every field then takes its absent value). `referenceAddress` is the address
// logged for the table's reference (the table's own address when null).
//
// Missing keys take their defaults; the 0-1 sliders are mapped onto the native libraries' ranges.
// The userData groups the table does not give are zero. A value of the wrong type raises a Lua
// error in L. The block owns its `userDataP` bytes: free them once with freeWorldGenOptions.
WorldGenOptions newWorldGenOptionsFromLua(lua_State* L, int tableIndex,
                                          const void* referenceAddress = nullptr);

// The same, read inside a protected call: a value of the wrong type gives false, the Lua error's
// text in `error`, the absent-table block in `out`, and leaves L's stack as it was. For callers
// that run outside any Lua call (the terrain generator on its own thread), where a raised error
// would have nowhere to go.
bool tryNewWorldGenOptionsFromLua(lua_State* L, int tableIndex, WorldGenOptions& out,
                                  std::string& error);

// Frees the block's userDataP bytes (once) and clears the pointer.
void freeWorldGenOptions(WorldGenOptions& options);

// The slider mappings, exposed for the tools that show the resulting values.
double worldGenRainfallFromSlider(double slider);
double worldGenTemperatureOffsetFromSlider(double slider);
// Maps scale and influence sliders of index 0-2 (before the final per-axis factors).
void worldGenMapScaleAndInfluence(int axis, double& scale, double& influence);
