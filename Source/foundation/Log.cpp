#include "foundation/Log.h"

#include <SDL2/SDL_log.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <time.h>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <utf8.h>

#include "foundation/SignalLog.h"

int64_t logStartTime = 0;

namespace {

// Nodes of an ordered map never move, so a stream found by one thread stays valid while other
// threads insert their own entries. The lock guards only lookups and insertions, never writes.
struct ThreadLogStreams {
  std::shared_mutex mutex;
  std::map<std::thread::id, std::ofstream> streams;
};

// The registry is never destroyed: threads that run until the process ends (the memory thread of a
// controller that is never torn down, say) may still log while static objects are destroyed. Every
// line is flushed as it is written, so nothing waits for a destructor.
ThreadLogStreams& threadLogStreams() {
  static ThreadLogStreams* instance = new ThreadLogStreams;
  return *instance;
}

void discardPlatformLine(void*, int, SDL_LogPriority, const char*) {}

// Constructs the map during static initialisation, before anything can log, and has SDL create its
// log mutex now: SDL makes it on its first line without a lock, so two threads whose lines were
// the first would both make one and unlock the other's.
bool prepareLogging() {
  threadLogStreams();
  SDL_LogOutputFunction output = nullptr;
  void* outputData = nullptr;
  SDL_LogGetOutputFunction(&output, &outputData);
  SDL_LogSetOutputFunction(discardPlatformLine, nullptr);
  SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "%s", "");
  SDL_LogSetOutputFunction(output, outputData);
  return true;
}
[[maybe_unused]] const bool kLoggingReady = prepareLogging();

// The calling thread's own stream, once it opened one: what a signal handler writes to, since it
// may not take the registry's lock. Initial-exec TLS: reading it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local std::ofstream* ownThreadStream = nullptr;

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::string();
  // asctime's layout without its line feed and with a two-digit day: "Sat Dec 05 13:09:53 2026".
  // The names are English whatever locale the process has chosen.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char text[64];
  size_t length = strftime_l(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local, cLocale);
  return std::string(text, length);
}

}  // namespace

namespace vxlog_detail {

double secondsSinceLogStart() {
  return static_cast<double>(steadyNanoseconds() - logStartTime) / 1e9;
}

void writeLine(const std::string& line) {
  ThreadLogStreams& registry = threadLogStreams();
  std::ofstream* stream = nullptr;
  {
    std::shared_lock lock(registry.mutex);
    auto it = registry.streams.find(std::this_thread::get_id());
    if (it != registry.streams.end()) stream = &it->second;
  }
  if (stream) {
    stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    *stream << std::endl;
  }
  SDL_Log("%s\n", line.c_str());
}

void writeFormatError(double seconds, const char* format, const char* what) {
  writeLine(fmt::sprintf("%.6f:ERROR: could not format log line \"%s\": %s", seconds, format, what));
}

void formatAndWriteLine(const char* format, double seconds, fmt::printf_args args) {
  std::string line;
  try {
    line = fmt::vsprintf(fmt::string_view(format), args);
  } catch (const std::exception& error) {
    writeFormatError(seconds, format, error.what());
    return;
  }
  writeLine(line);
}

size_t threadLogStreamCount() {
  ThreadLogStreams& registry = threadLogStreams();
  std::shared_lock lock(registry.mutex);
  return registry.streams.size();
}

}  // namespace vxlog_detail

void openThreadLog(std::string path) {
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  ThreadLogStreams& registry = threadLogStreams();
  std::ofstream* stream = nullptr;
  {
    std::unique_lock lock(registry.mutex);
    stream = &registry.streams[std::this_thread::get_id()];
  }
  // Only this thread touches its own stream, so the swap needs no lock.
  if (stream->is_open()) stream->close();
  *stream = std::move(file);
  *stream << logBannerLine(path);
  stream->flush();
  ownThreadStream = stream;
}

void logLineFromSignalHandler(const char* message) {
  // "%.6f:" of the seconds since the start, from whole nanoseconds rounded to microseconds.
  int64_t nanoseconds = steadyNanoseconds() - logStartTime;
  bool negative = nanoseconds < 0;
  uint64_t micro = (static_cast<uint64_t>(negative ? -nanoseconds : nanoseconds) + 500) / 1000;
  char digits[32];
  size_t count = 0;
  uint64_t whole = micro / 1000000;
  uint64_t fraction = micro % 1000000;
  do {
    digits[count++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);

  char line[256];
  size_t length = 0;
  if (negative) line[length++] = '-';
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '.';
  for (uint64_t divisor = 100000; divisor != 0; divisor /= 10)
    line[length++] = static_cast<char>('0' + (fraction / divisor) % 10);
  line[length++] = ':';
  size_t messageLength = strnlen(message, 200);
  memcpy(line + length, message, messageLength);
  length += messageLength;
  line[length] = '\0';

  // The filebuf's buffer exists since the stream was opened, so neither write allocates.
  if (std::ofstream* stream = ownThreadStream) {
    stream->write(line, static_cast<std::streamsize>(length));
    stream->put('\n');
    stream->flush();
  }
  // A message this short goes through SDL's stack buffer.
  SDL_Log("%s\n", line);
}

std::string logBannerLine(const std::string& path) {
  return "******************* " + path + ' ' + kEngineVersionText + ' ' + localTimeText() +
         " *******************\n";
}

std::wstring utf8ToWide(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), 0xFFFD);
  std::u16string units;
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(units));
  return std::wstring(units.begin(), units.end());
}
