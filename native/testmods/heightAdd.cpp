// A height function that adds to the chain instead of replacing it: it keeps the previous result
// and raises its height by 0.002.
#include "NativeInterface.h"

bool qbReplacesPreviousHeight(void) { return false; }

double* qbHeightGet(double* out4, const double* previous4, qbNoise*, qbNoise*, const double*,
                    const double*, const struct WorldGenOptions*, double, double) {
  out4[0] = previous4[0] + 0.002;
  out4[1] = previous4[1];
  out4[2] = previous4[2];
  out4[3] = previous4[3];
  return out4;
}
