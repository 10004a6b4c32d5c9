// A height function whose height is the river arguments it was given: the river value plus a
// thousandth of the river distance, so that a test can read from the heights what every vertex was
// handed.
#include "NativeInterface.h"

double* qbHeightGet(double* out4, const double*, qbNoise*, qbNoise*, const double*, const double*,
                    const struct WorldGenOptions*, double riverValue, double riverDistance) {
  out4[0] = riverValue + riverDistance / 1000.0;
  out4[1] = riverValue;
  out4[2] = riverDistance;
  out4[3] = 0.0;
  return out4;
}
