// Exports only qbReplacesPreviousHeight, which does not count for a mod library's validity.
#include "NativeInterface.h"

bool qbReplacesPreviousHeight(void) { return false; }
