// Its qbBiomeInit writes one log line of 2000 characters ("0123456789" repeated), longer than the
// engine's native log buffer.
#include "NativeInterface.h"

void qbBiomeInit(NativeCallbackTable*) {
  char text[2001];
  for (int i = 0; i < 2000; ++i) text[i] = static_cast<char>('0' + i % 10);
  text[2000] = '\0';
  qbLog("%s", text);
}
