// Reports no transient objects for any face, whatever came before it: the count is 0.
#include "NativeInterface.h"

int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(NativeCallbackTable*, int32_t, int32_t*,
                                                             const uint16_t*, int32_t, const double*,
                                                             const double*, uint64_t, int32_t, double,
                                                             double, double) {
  return 0;
}
