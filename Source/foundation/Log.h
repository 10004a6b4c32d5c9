#pragma once
// Per-thread log files and the platform log.
//
// VXLog("format %s", arg) writes "<seconds since logStartTime>:<message>" to the calling thread's
// own log file (when it opened one with openThreadLog) and always to SDL's log.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <fmt/printf.h>

// Steady-clock nanoseconds at start-up; zero until the application sets it, once, before it opens
// the main thread's log. Log times are measured from it.
extern int64_t logStartTime;

// The version text carried by every log banner, the crash log and "info.json".
inline constexpr const char* kEngineVersionText = "0.4.2.5";

// Opens (creating or truncating) the calling thread's log file at `path` and writes the banner.
// A log already open on this thread is closed first. A file that cannot be opened still becomes the
// thread's (failed) stream, so later lines reach only the platform log.
void openThreadLog(std::string path);

// The banner line that heads every thread log and the crash log, with its line feed:
// "******************* <path> <version> <local date and time> *******************\n".
std::string logBannerLine(const std::string& path);

// UTF-16 code units of UTF-8 text, held in a wstring; invalid sequences become U+FFFD.
std::wstring utf8ToWide(const std::string& text);

namespace vxlog_detail {
double secondsSinceLogStart();
// Writes an already formatted line to the thread's stream (if any) and to the platform log.
void writeLine(const std::string& line);
// A format that does not fit its arguments is logged as an error line instead of throwing.
void writeFormatError(double seconds, const char* format, const char* what);
// Number of threads that opened a log (entries of the thread log map); for tests.
size_t threadLogStreamCount();
// Formats the line (`args` begin with `seconds`) and writes it, or writes the format error. Out of
// line, so that fmt's printf engine is compiled once and not in every file that logs.
void formatAndWriteLine(const char* format, double seconds, ::fmt::printf_args args);

template <typename... Args>
void log(const char* format, double seconds, const Args&... args) {
  formatAndWriteLine(format, seconds, ::fmt::make_printf_args(seconds, args...));
}
}  // namespace vxlog_detail

// VXLog("loaded %d objects from %s", count, path): `format` must be a string literal.
#define VXLog(format, ...)                                                        \
  ::vxlog_detail::log("%.6f:" format, ::vxlog_detail::secondsSinceLogStart() \
                      __VA_OPT__(, ) __VA_ARGS__)
