// Its qbBiomeInit records each call: how many there were, the context's address and its first two
// slots (the terrain generator and the object manager) at the time of the call. Tests read the
// record through testBiomeInitRecord.
#include "NativeInterface.h"

namespace {
int calls = 0;
const void* lastContext = nullptr;
const void* lastSlot0 = nullptr;
const void* lastSlot1 = nullptr;
}  // namespace

void qbBiomeInit(NativeCallbackTable* table) {
  ++calls;
  lastContext = table;
  lastSlot0 = table ? table->terrainGenerator : nullptr;
  lastSlot1 = table ? table->objectManager : nullptr;
}

// The number of calls so far, and the context and slots of the last one.
QB_EXPORT int testBiomeInitRecord(const void** context, const void** slot0, const void** slot1) {
  *context = lastContext;
  *slot0 = lastSlot0;
  *slot1 = lastSlot1;
  return calls;
}
