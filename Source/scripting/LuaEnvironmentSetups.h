#pragma once
// The scripting host's own additions to every Lua environment: the `fileUtils` functions and the
// serialiser's file functions beside them (with the other bindings, after "common/vx") and the
// timer service (after the helpers of "common/vxs" and "common/vxm"). Added once per process;
// every environment's constructor makes sure they are.
void registerCoreLuaEnvironmentSetups();
