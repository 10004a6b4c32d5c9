#pragma once
// Log lines written from inside a signal handler.
//
// A handler may run while the interrupted code holds the heap's or the log registry's lock, so
// VXLog, which formats into a std::string and looks the thread's stream up under a lock, must not
// be called there. This writes the same "<seconds since logStartTime>:<message>" line to the
// calling thread's own log file and to the platform log without allocating and without taking the
// registry's lock.

// `message` is written as it stands (no format); it should be short (it is cut at 200 bytes).
void logLineFromSignalHandler(const char* message);
