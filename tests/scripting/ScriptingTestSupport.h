#pragma once
// Helpers of the scripting tests: a captured thread log and a fresh environment.

#include <memory>
#include <string>

#include "common/LuaSearchPath.h"
#include "foundation/LogCapture.h"
#include "scripting/VXLuaEnvironment.h"

namespace scripting_test {

using foundation_test::LogCapture;

// The resource scripts folder, as every creator passes it.
std::string scriptsFolder();

// A folder of extra test modules, added to the environment's search path (through the API).
std::string makeModuleFolder();
void writeModule(const std::string& folder, const std::string& path, const std::string& source);
using pelmora_test::addSearchFolder;

// Runs Lua text that must succeed (fails the test otherwise).
void run(VXLuaEnvironment& environment, const std::string& text);
// Runs Lua text and returns its first result as a string (tostring).
std::string eval(VXLuaEnvironment& environment, const std::string& expression);
// The value of a Lua expression; a Lua error fails the test and gives nil.
LuaRef evalRef(VXLuaEnvironment& environment, const std::string& expression);

}  // namespace scripting_test
