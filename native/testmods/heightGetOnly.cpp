// Exports only qbHeightGet (no qbReplacesPreviousHeight, so it replaces earlier height functions).
// Element 0 is a fixed height; the other elements echo what it was given, so a test can see the
// arguments arrive in their places.
#include "NativeInterface.h"

double* qbHeightGet(double* out4, const double* previous4, qbNoise*, qbNoise*, const double*,
                    const double*, const struct WorldGenOptions*, double riverValue,
                    double riverDistance) {
  out4[0] = 0.001;
  out4[1] = previous4[0];
  out4[2] = riverValue;
  out4[3] = riverDistance;
  return out4;
}
