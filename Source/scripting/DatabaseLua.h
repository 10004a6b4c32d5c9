#pragma once
// The Lua classes "DatabaseEnvironment" and "Database": the script faces of the engine's
// key-value tables. Keys and values are any Lua values the serialiser ("common/vxs") accepts,
// stored as their serialised bytes, so two keys are one key exactly when they serialise alike.
// Scripts cannot create either class; objects are handed to them by engine classes and stay
// owned by the engine.
//
//   DatabaseEnvironment:getDatabase(name)     the table "L_" .. name (a number is taken as text)
//   Database:setDataForKey(value, key)        true when stored (value first)
//   Database:removeDataForKey(key)            true when the key is gone afterwards
//   Database:dataForKey(key)                  the value, or nil
//   Database:hasKey(key)                      boolean
//   Database:allData()                        a new table of every pair, nil when unreadable
//   Database:startBulkTransaction()           boolean, for every table of its environment
//   Database:finishBulkTransaction()          boolean
//
// Every environment registers them during its construction.

class VXLuaEnvironment;

void registerDatabaseClasses(VXLuaEnvironment& environment);
