#pragma once
// A memory barrier that one thread raises for its whole process: when it returns, every other
// thread of the process has passed a full memory barrier (or was not running). It lets a hot path
// that stores and then loads pair with a rare path without a fence of its own: the hot side needs
// only a compiler barrier, the rare side pays for both (Linux: membarrier's private expedited
// command). Any thread may call these.

namespace platform {

// Registers the process for the barrier at the first call; false where the system lacks it
// (callers then fence on both sides).
bool processBarrierAvailable();

// The barrier; only once processBarrierAvailable() returned true.
void processBarrier();

}  // namespace platform
