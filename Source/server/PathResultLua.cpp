// The script classes "Path" and "PathResultNode": the answers of the path finder as the scripts
// read them.
#include <string>

#include "scripting/bind/Bind.h"
#include "server/PathResult.h"

namespace {

// (index) -> a copy of the node `index` counted from the start side.
PathResultNode pathGetNode(const Path& path, uint32_t index) {
  const size_t count = path.nodes.size();
  if (index >= count) {
    throw vxbind::LuaArgError(2, "node index " + std::to_string(index) + " out of range (the path has " +
                                     std::to_string(count) + " nodes)");
  }
  return path.nodes[count - 1 - index];
}

int pathNodeCount(const Path& path) { return static_cast<int>(path.nodes.size()); }
bool pathValid(const Path& path) { return !path.nodes.empty(); }

}  // namespace

void registerPathClasses(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<PathResultNode>("PathResultNode")
      .addProperty("pos", &PathResultNode::pos)
      .addProperty("difficulty", &PathResultNode::difficulty)
      .endClass()
      .beginClass<Path>("Path")
      .addFunction("getNode", &pathGetNode)
      .addProperty("difficulty", &Path::difficulty, false)
      .addProperty("complete", &Path::complete, false)
      .addProperty("inaccessible", &Path::inaccessible, false)
      .addProperty("nodeCount", &pathNodeCount)
      .addProperty("valid", &pathValid)
      .endClass();
}
