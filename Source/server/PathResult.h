#pragma once
// What a path search answers, as the scripts receive it: a `Path` holds its nodes from the end of
// the path back to the node next to the start, each a `PathResultNode` with a position and the
// difficulty of the step through it.
//
// The search threads (PathWorker.h) make these records; the server thread hands them to the
// scripts' callbacks. registerPathClasses makes the two script classes "Path" and
// "PathResultNode" in a Lua state: the server registers them when its path creator is made, and
// the logic and main threads register them in their own states (this file needs nothing of the
// server). A script receives full userdata holding its own copies, so nothing it does reaches the
// record it came from, and scripts cannot construct either class.

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

struct lua_State;

struct PathResultNode {
  glm::dvec3 pos{0.0};      // world units
  double difficulty = 0.0;  // the larger of this node's step difficulty and the next node's
};

struct Path {
  // The largest float, held as a double: the difficulty of a search that found no end node.
  static constexpr double kNoDifficulty = 3.4028234663852886e38;

  std::vector<PathResultNode> nodes;  // from the end of the path back towards the start
  double difficulty = kNoDifficulty;
  bool complete = false;
  bool inaccessible = false;
};

// Registers "PathResultNode" (properties "pos", "difficulty", read and write) and "Path" (method
// "getNode"; read-only "difficulty", "complete", "inaccessible", "nodeCount", "valid") in the
// global namespace of L; registering again reopens them. Leaves the stack as it was.
//
// path:getNode(i) counts from the start side: 0 is the first node after the start, nodeCount - 1
// the end of the path. An index outside that range raises a Lua argument error.
void registerPathClasses(lua_State* L);
