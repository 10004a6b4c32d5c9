#pragma once
// The maker's shared library ZIDuzidu as the engine calls it: seeded noise and random generators,
// the vector helper and the hook through which native libraries log.
//
// It is always loaded from the executable's own folder by absolute path, never by a bare name that
// the system's search order could resolve to another file.

#include <string>

#include "NativeInterface.h"

// The executable's folder followed by "ZIDuzidu" (the platform's suffix is appended when loading,
// as for every native library).
std::string zidLibraryPath();

struct ZIDuziduFunctions {
  qbSetLogFunctionFn setLogFunction = nullptr;
  qbNoiseNewFn noiseNew = nullptr;
  qbNoiseGetFn noiseGet = nullptr;
  qbNoiseDeleteFn noiseDelete = nullptr;
  qbRandNewFn randNew = nullptr;
  qbRandDeleteFn randDelete = nullptr;
  qbRandGetUInt32Fn randGetUInt32 = nullptr;
  qbRandGetDoubleFn randGetDouble = nullptr;
  qbVec3MulFn vec3Mul = nullptr;

  // True when the library loaded and every function above was found.
  bool complete() const;
};

// The functions, looked up once per process on first use (from any thread); the library then stays
// loaded for the rest of the process. A missing library or function is logged once, as an "ERROR:"
// line, and leaves that entry null.
const ZIDuziduFunctions& zidFunctions();
