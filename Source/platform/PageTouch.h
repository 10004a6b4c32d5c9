#pragma once
// Brings a range of memory that the process has reserved but not yet used into the process, ahead
// of its first real use. Fresh anonymous memory gets its pages from the system one page fault at a
// time as it is first written; on a virtual machine each fault can cost tens of microseconds, so a
// few hundred megabytes take seconds. Touching them early, on a thread that has time, takes that
// cost off the path of whoever would first write them.
//
// Linux: the range is first advised as wanting huge pages (far fewer faults where the system
// allows them on request), then one byte of each page is written back with the value it holds.
// Elsewhere: only the touch.
//
// The contents stay as they were, but a byte written back while another thread writes the same
// byte could undo that write: nothing else may write the range until touchPages returns. Any
// thread may call it.
//
// `stop` (optional) ends the touch early: it is read before each run of 256 pages, and once it is
// set the pages not reached yet are left to come in as they are first written (still with the
// advice above).

#include <atomic>
#include <cstddef>

namespace platform {

void touchPages(void* data, size_t size, const std::atomic<bool>* stop = nullptr);

}  // namespace platform
