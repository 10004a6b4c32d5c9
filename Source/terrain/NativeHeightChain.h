#pragma once
// The native height chain: the height functions ("qbHeightGet") of the loaded native libraries in
// chain order, each handed the previous link's four doubles. The terrain generator and the
// pre-generation build it the same way and evaluate it the same way.
//
// A library that exports "qbHeightGet" empties the chain before its function is appended, unless
// it also exports "qbReplacesPreviousHeight" and that returns false. Its "qbHeightInit" is
// separate (initLibrary): the callers run it at their own point of the set-up.

#include <vector>

#include "NativeInterface.h"
#include "WorldGenOptions.h"

class DynamicLibrary;

class NativeHeightChain {
 public:
  // Takes the library's height function into the chain by the rule above.
  void addLibrary(DynamicLibrary& library);
  // Calls the library's "qbHeightInit", when it has one, with the noise handles and a copy of the
  // options.
  static void initLibrary(DynamicLibrary& library, qbNoise* noiseA, qbNoise* noiseB,
                          const WorldGenOptions& options);

  // Runs the chain for a direction and its offset point: out holds the last link's four doubles,
  // element 0 the height; all zero for an empty chain. Each link gets its own copy of the options.
  void evaluate(qbNoise* noiseA, qbNoise* noiseB, const WorldGenOptions& options,
                const double direction[3], const double offsetPoint[3], double riverValue,
                double riverDistance, double out[4]) const;

  size_t size() const { return functions_.size(); }

 private:
  std::vector<qbHeightGetFn> functions_;
};
