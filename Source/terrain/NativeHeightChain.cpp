/*
 * Keeps the chain of native height functions taken from loaded libraries and runs it: evaluate
 * starts from four zeros and hands each link the previous link's result, keeping the last.
 */
#include "terrain/NativeHeightChain.h"

#include <cstring>

#include "scripting/DynamicLibrary.h"

void NativeHeightChain::addLibrary(DynamicLibrary& library) {
  qbHeightGetFn heightGet = nullptr;
  if (!library.getSymbol("qbHeightGet", heightGet)) return;
  qbReplacesPreviousHeightFn replaces = nullptr;
  // The short-circuit calls replaces only when the symbol exists, so a library without it empties
  // the chain first.
  if (!library.getSymbol("qbReplacesPreviousHeight", replaces) || replaces()) functions_.clear();
  functions_.push_back(heightGet);
}

void NativeHeightChain::initLibrary(DynamicLibrary& library, qbNoise* noiseA, qbNoise* noiseB,
                                    const WorldGenOptions& options) {
  qbHeightInitFn heightInit = nullptr;
  if (!library.getSymbol("qbHeightInit", heightInit)) return;
  WorldGenOptions copy = options;
  heightInit(noiseA, noiseB, &copy);
}

void NativeHeightChain::evaluate(qbNoise* noiseA, qbNoise* noiseB, const WorldGenOptions& options,
                                 const double direction[3], const double offsetPoint[3],
                                 double riverValue, double riverDistance, double out[4]) const {
  double result[4] = {0.0, 0.0, 0.0, 0.0};
  for (qbHeightGetFn f : functions_) {
    double next[4] = {0.0, 0.0, 0.0, 0.0};
    WorldGenOptions copy = options;
    const double* r = f(next, result, noiseA, noiseB, direction, offsetPoint, &copy, riverValue,
                        riverDistance);
    // A link that returns null delivers its result through next, which starts at zeros; otherwise
    // the four doubles at the returned pointer are copied.
    std::memcpy(result, r ? r : next, sizeof(result));
  }
  std::memcpy(out, result, sizeof(result));
}
