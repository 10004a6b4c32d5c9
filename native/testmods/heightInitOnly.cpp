// Exports only qbHeightInit, which does not count for a mod library's validity. It logs one line
// with a noise value, showing the handles it is given work.
#include "NativeInterface.h"

void qbHeightInit(qbNoise* noiseA, qbNoise*, const struct WorldGenOptions*) {
  const double point[3] = {0.25, 0.5, 0.75};
  qbLog("heightInitOnly initialised, noise:%.6f", qbNoiseGet(noiseA, point, 2));
}
