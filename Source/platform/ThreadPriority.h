#pragma once

namespace platform {

enum class ThreadPriority { BelowNormal, Normal, AboveNormal };

// Sets the calling thread's scheduling priority (its nice value); false when the system refuses.
bool setCurrentThreadPriority(ThreadPriority priority);

}  // namespace platform
