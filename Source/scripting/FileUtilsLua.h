#pragma once
// The scripts' file functions in the global table `fileUtils`: sizes, existence, listings,
// whole-file reads and atomic writes, the resource and save folders, path names, folders, zip
// archives, removal and opening with the desktop. The serialiser adds "serializeToFile" and
// "unserializeFromFile" to the same table (LuaSerialization.h).
//
// Every path or text argument must be a string or a number (taken in its string form); anything
// else, nil or a missing argument included, raises Lua's bad-argument error. Failures of the
// operations themselves raise nothing: they come back as false, -1, "" or an empty table, with
// the operations' own log lines.

class VXLuaEnvironment;

// Adds the functions to the environment's `fileUtils` table, creating the table when missing.
void registerFileUtils(VXLuaEnvironment& environment);
