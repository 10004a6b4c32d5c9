#pragma once
// The scripting host's own additions to every Lua environment: the serialiser's file functions
// in `fileUtils` (with the other bindings, after "common/vx") and the timer service (after the
// helpers of "common/vxs" and "common/vxm"). Added once per process; every environment's
// constructor makes sure they are.
void registerCoreLuaEnvironmentSetups();
