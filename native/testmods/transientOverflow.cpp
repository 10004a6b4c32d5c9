// Fills the transient-type buffer of every face to its end with rocks (entries up to 49, never
// beyond) but reports 64 objects, more than a face can hold.
#include "NativeInterface.h"

int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(NativeCallbackTable* table, int32_t count,
                                                             int32_t* typeBuffer, const uint16_t*,
                                                             int32_t, const double*, const double*,
                                                             uint64_t, int32_t, double, double,
                                                             double) {
  const int32_t rock = (int32_t)table->objectTypeIndexForName(table, "rock");
  for (int32_t i = count < 0 ? 0 : count; i < QB_TRANSIENT_TYPE_BUFFER_SIZE; ++i) typeBuffer[i] = rock;
  return 64;
}
