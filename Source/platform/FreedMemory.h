#pragma once
// Gives the memory that the process has freed back to the system. The C library keeps what is
// freed for the next allocations, in one heap per thread that allocated it; after a world is torn
// down (its threads' heaps, the renderer's memory on a GPU that renders on the CPU) that is some
// hundreds of MB that the next world, made by other threads, does not reuse, so the resident size
// would grow with every world loaded in one process.
//
// Linux (glibc): malloc_trim, which returns the free pages of every heap. Elsewhere: nothing.
// Any thread; it takes each heap's lock in turn, so it is meant for transitions, not for frames.

namespace platform {

void releaseFreedMemory();

}  // namespace platform
