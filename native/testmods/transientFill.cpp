// Fills the transient-type buffer of every face to its end: from the count it is given up to entry
// 49, rocks at even entries and grass at odd ones (their indices asked for by name), and reports
// TRANSIENT_REPORTED_COUNT objects: 50, or (built as transientOverflow) 64, more than a face can
// hold.
#include "NativeInterface.h"

#ifndef TRANSIENT_REPORTED_COUNT
#define TRANSIENT_REPORTED_COUNT QB_TRANSIENT_TYPE_BUFFER_SIZE
#endif

int32_t qbBiomeGetTransientGameObjectTypesForFaceSubdivision(NativeCallbackTable* table, int32_t count,
                                                             int32_t* typeBuffer, const uint16_t*,
                                                             int32_t, const double*, const double*,
                                                             uint64_t, int32_t, double, double,
                                                             double) {
  const int32_t rock = (int32_t)table->objectTypeIndexForName(table, "rock");
  const int32_t grass = (int32_t)table->objectTypeIndexForName(table, "grass");
  for (int32_t i = count < 0 ? 0 : count; i < QB_TRANSIENT_TYPE_BUFFER_SIZE; ++i) {
    typeBuffer[i] = i % 2 == 0 ? rock : grass;
  }
  return TRANSIENT_REPORTED_COUNT;
}
