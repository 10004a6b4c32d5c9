/*
 * Exercises the per-thread log: each test opens a file for the running thread with openThreadLog,
 * writes through VXLog or the signal-handler entry, then reads the raw file back and compares it
 * with the layout of one banner line followed by "seconds.microseconds:message\n" lines.
 * Timestamps are made predictable by moving the process-wide logStartTime and bracketing each call
 * with two steady-clock readings; the LogTest fixture puts logStartTime back in TearDown. The copy
 * that reaches SDL's log is caught by swapping SDL's output function for a recorder and restoring
 * the previous one afterwards, so the platform text can be compared with the file text.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL_log.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/LogCapture.h"
#include "foundation/SignalLog.h"

namespace {

// Steady-clock reading in nanoseconds, the unit logStartTime is set in: moving it back by
// 1'500'000'000 makes the next line's time read 1.5 seconds.
int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns the whole file as it now stands, so a test can cut an earlier read off by its length and
// see only what was appended since.
std::string readLogRaw(const std::string& path) {
  std::string contents;
  pelmora_test::readWholeFile(path, contents);
  return contents;
}

// Collects what reaches SDL's log while it is alive.
class PlatformLogCapture {
 public:
  // The current output function and its data are saved before the recorder is installed, so the
  // destructor can reinstate exactly what was there; record receives this object as its self
  // pointer.
  PlatformLogCapture() {
    SDL_LogGetOutputFunction(&previous_, &previousData_);
    SDL_LogSetOutputFunction(&PlatformLogCapture::record, this);
  }
  // SDL's output function is process-wide, so it must be put back before this object goes, or
  // later lines would be recorded through a dangling self pointer.
  ~PlatformLogCapture() { SDL_LogSetOutputFunction(previous_, previousData_); }
  // Returns a copy taken under the lock, since record may be appending from another thread at the
  // same time.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Priority and category are ignored; only the text is kept. The lock is needed because lines can
  // arrive from any thread, as in the test that logs from a second thread.
  static void record(void* self, int, SDL_LogPriority, const char* message) {
    auto* capture = static_cast<PlatformLogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    capture->messages_.emplace_back(message);
  }
  SDL_LogOutputFunction previous_ = nullptr;
  void* previousData_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Restores logStartTime after a test that moves it.
class LogTest : public testing::Test {
 protected:
  // Tests shift logStartTime to control line times; without this every later test in the binary
  // would see shifted times.
  void TearDown() override { logStartTime = savedStart; }
  // Initialised when the fixture is built, before the test body changes logStartTime.
  int64_t savedStart = logStartTime;
  // A separate folder per test keeps one test's log files from colliding with another's.
  std::string dir = pelmora_test::makeTempDir("pelmora-logtest");
};

TEST_F(LogTest, LineIsSecondsWithSixDecimalsColonMessageAndLineFeed) {
  std::string path = dir + "/main.log";
  openThreadLog(path);
  // The banner is written on opening; its length is used below to cut it off so only the lines
  // logged after it remain.
  std::string banner = readLogRaw(path);
  // Installed only after the open, so the single platform message expected below is VXLog's.
  PlatformLogCapture platformLog;

  int64_t before = steadyNow();
  // With the start 1.5 s in the past the line's time starts with 1.5; for example, if VXLog reads
  // the clock 300 µs after before, the prefix is 1.500300.
  logStartTime = before - 1'500'000'000;
  VXLog("x");
  int64_t after = steadyNow();

  std::string line = readLogRaw(path).substr(banner.size());
  std::smatch match;
  // The pattern demands exactly six decimals, a colon, the text and one line feed, with nothing
  // before or after.
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"((1\.5\d{5}):x\n)"))) << line;
  double seconds = std::stod(match[1]);
  EXPECT_GE(seconds, 1.5);
  // The upper bound allows for the time spent between the two readings plus one microsecond of
  // rounding in the six-decimal text.
  EXPECT_LE(seconds, 1.5 + (after - before) / 1e9 + 1e-6);
  // We hand SDL "%s\n"; SDL drops a final line feed before its output function sees the text.
  EXPECT_EQ(platformLog.messages(), (std::vector<std::string>{match[1].str() + ":x"}));

  // Before the start time is set, times are the steady clock's own reading.
  logStartTime = 0;
  // With logStartTime at zero the prefix is the raw steady-clock reading in seconds, so it must
  // fall between these two readings.
  before = steadyNow();
  // An int, a std::string and a double: the expected "early 7 seven 7.00" shows a std::string is
  // accepted for %s.
  VXLog("early %d %s %.2f", 7, std::string("seven"), 7.0);
  after = steadyNow();
  // Skips the banner and the first line (match[0] is the whole matched line) to reach the second
  // line alone.
  line = readLogRaw(path).substr(banner.size() + match[0].length());
  size_t colon = line.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(line.substr(colon), ":early 7 seven 7.00\n");
  seconds = std::stod(line.substr(0, colon));
  EXPECT_GE(seconds, before / 1e9 - 1e-6);
  EXPECT_LE(seconds, after / 1e9 + 1e-6);
}

void logFromSignal(int) { logLineFromSignalHandler("from the handler"); }

// What reaches SDL's log from a signal handler, kept without allocating.
struct SignalPlatformLog {
  // A fixed buffer filled by strncpy lets the handler's line be kept without allocating; copying
  // at most 255 bytes keeps the final zero in place.
  char last[256] = {};
  // Atomic because the second signal is handled on another thread.
  std::atomic<int> calls{0};
  static void record(void* self, int, SDL_LogPriority, const char* message) {
    auto* log = static_cast<SignalPlatformLog*>(self);
    strncpy(log->last, message, sizeof log->last - 1);
    log->calls.fetch_add(1);
  }
};

// A signal handler's line has VXLog's layout, in the thread's own file and in the platform log;
// a thread without a log file reaches only the platform log.
TEST_F(LogTest, SignalHandlerLineHasTheLayoutOfAnyOther) {
  // The previous action is kept so SIGUSR1's handling can be restored at the end.
  struct sigaction action {}, previous {};
  action.sa_handler = logFromSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::string path = dir + "/signal.log";
  openThreadLog(path);
  VXLog("before the signal");  // SDL's log sets itself up on its first line, as in the engine
  std::string before = readLogRaw(path);
  SDL_LogOutputFunction previousOutput = nullptr;
  void* previousData = nullptr;
  // The previous SDL output is saved here and restored before any assertion, so an assertion that
  // returns early never leaves the recorder, which lives on this stack, installed.
  SDL_LogGetOutputFunction(&previousOutput, &previousData);
  SignalPlatformLog platformLog;
  SDL_LogSetOutputFunction(&SignalPlatformLog::record, &platformLog);

  int64_t start = steadyNow();
  // Twelve seconds back, so the handler's line must start with "12." and six decimals.
  logStartTime = start - 12'000'000'000;
  // raise delivers the signal to this thread, which has a log file, so the line should reach both
  // signal.log and the platform log.
  raise(SIGUSR1);
  int64_t end = steadyNow();
  std::string line = readLogRaw(path).substr(before.size());
  // Copied at once because the next signal overwrites last.
  std::string platformLine = platformLog.last;

  // pthread_kill with pthread_self sends the signal to the new thread itself, which never opened a
  // log, so its line may reach only the platform log.
  std::thread quiet([] { pthread_kill(pthread_self(), SIGUSR1); });
  quiet.join();
  // Both the SDL output and the signal action are restored before the assertions below can return
  // early.
  SDL_LogSetOutputFunction(previousOutput, previousData);
  sigaction(SIGUSR1, &previous, nullptr);

  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"((12\.\d{6}):from the handler\n)")))
      << line;
  double seconds = std::stod(match[1]);
  EXPECT_GE(seconds, 12.0);
  EXPECT_LE(seconds, 12.0 + (end - start) / 1e9 + 1e-6);
  EXPECT_EQ(platformLine, match[1].str() + ":from the handler");
  EXPECT_EQ(readLogRaw(path), before + line) << "the other thread has no file";
  // One platform call per signal: this thread's and the quiet thread's.
  EXPECT_EQ(platformLog.calls.load(), 2);
}

// Builds the date as the banner should show it: asctime's text without its line feed and with a
// zero in place of asctime's blank pad for days 1 to 9, so "Mon Jan  5" becomes "Mon Jan 05".
// Index 8 is the day's first character in asctime's fixed layout.
std::string asctimeWithTwoDigitDay(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  asctime_r(&local, text);
  std::string result(text, std::strlen(text) - 1);  // without its line feed
  if (result[8] == ' ') result[8] = '0';            // asctime pads the day with a blank
  return result;
}

TEST_F(LogTest, BannerMatchesTheLayoutCharacterForCharacter) {
  // The blank in the name shows the path is written into the banner as given.
  std::string path = dir + "/banner test.log";
  // Time read on both sides of the open, so a second boundary crossed during it still matches one
  // of the two expectations.
  std::time_t before = std::time(nullptr);
  openThreadLog(path);
  std::time_t after = std::time(nullptr);
  std::string text = readLogRaw(path);
  std::string expectBefore = "******************* " + path + " 0.4.2.5 " +
                             asctimeWithTwoDigitDay(before) + " *******************\n";
  std::string expectAfter = "******************* " + path + " 0.4.2.5 " +
                            asctimeWithTwoDigitDay(after) + " *******************\n";
  EXPECT_TRUE(text == expectBefore || text == expectAfter) << text << "\n" << expectBefore;
  // A check that does not depend on the local clock: 19 asterisks, the path, the version, a date
  // in asctime's layout with a two-digit day, 19 asterisks.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\*{19} .* 0\.4\.2\.5 [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4} \*{19}\n)")))
      << text;
}

TEST_F(LogTest, SecondLogOnTheSameThreadEndsTheFirst) {
  std::string first = dir + "/first.log";
  std::string second = dir + "/second.log";
  openThreadLog(first);
  VXLog("one");
  openThreadLog(second);
  VXLog("two");
  foundation_test::LogCapture unused;  // a third log, so nothing more reaches the first two
  VXLog("three");

  // Drops the banner line and, from each later line, the time prefix up to its first colon.
  auto linesAfterBanner = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t start = text.find('\n') + 1;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      lines.push_back(line.substr(line.find(':') + 1));
      start = end + 1;
    }
    return lines;
  };
  std::string firstText = readLogRaw(first);
  std::string secondText = readLogRaw(second);
  // rfind from position 0 is true only when the file starts with a banner naming its own path.
  EXPECT_EQ(firstText.rfind("******************* " + first + " ", 0), 0u);
  EXPECT_EQ(secondText.rfind("******************* " + second + " ", 0), 0u);
  // Only "one" in the first file: opening the second log ended writes to the first, and the
  // capture ended writes to the second.
  EXPECT_EQ(linesAfterBanner(firstText), (std::vector<std::string>{"one"}));
  EXPECT_EQ(linesAfterBanner(secondText), (std::vector<std::string>{"two"}));
}

TEST_F(LogTest, LogInAMissingFolderCreatesNothingAndClosesThePreviousFile) {
  std::string previous = dir + "/previous.log";
  openThreadLog(previous);
  std::string before = readLogRaw(previous);
  PlatformLogCapture platformLog;
  // The folder does not exist, so no file can be made; the open still ends the previous log.
  openThreadLog(dir + "/missing/folder.log");
  VXLog("lost from files");
  EXPECT_EQ(readLogRaw(previous), before);
  EXPECT_FALSE(std::ifstream(dir + "/missing/folder.log").good());
  std::vector<std::string> platform = platformLog.messages();
  ASSERT_EQ(platform.size(), 1u);
  // The line still reaches the platform log, once and with its time prefix.
  EXPECT_NE(platform[0].find(":lost from files"), std::string::npos);
}

TEST_F(LogTest, ThreadWithoutALogAddsNoEntryAndReachesOnlyThePlatformLog) {
  // Entry count before, so the test can show that logging alone adds none.
  size_t entries = vxlog_detail::threadLogStreamCount();
  PlatformLogCapture platformLog;
  std::thread quiet([] {
    // A thread that never opened a log: all 200 lines must reach the platform log and none may add
    // an entry.
    for (int i = 0; i < 200; ++i) VXLog("quiet %d", i);
  });
  quiet.join();
  EXPECT_EQ(vxlog_detail::threadLogStreamCount(), entries);
  EXPECT_EQ(platformLog.messages().size(), 200u);

  // Opening adds at most one entry (none when the system reused an ended thread's identifier).
  std::thread opener([this] { openThreadLog(dir + "/opener.log"); });
  opener.join();
  size_t after = vxlog_detail::threadLogStreamCount();
  EXPECT_TRUE(after == entries || after == entries + 1) << after;
  // At least one entry must exist whether the opener's entry was added or reused.
  EXPECT_GE(after, 1u);
}

TEST_F(LogTest, BadFormatIsLoggedInsteadOfThrowing) {
  foundation_test::LogCapture log;
  // Two conversions but one argument: VXLog must not throw and logs an error line in place of the
  // message.
  EXPECT_NO_THROW(VXLog("%d and %s", 1));
  ASSERT_EQ(log.messages().size(), 1u);
  // The quoted format includes the "%.6f:" time prefix in front of the caller's text, which shows
  // prefix and message are formatted as one string.
  EXPECT_EQ(log.messages()[0].rfind("ERROR: could not format log line \"%.6f:%d and %s\"", 0), 0u)
      << log.messages()[0];
}

// Threads opening logs (some twice) while others log without one: every line lands in the file of
// the thread that wrote it, none lost, none elsewhere.
TEST_F(LogTest, ManyThreadsLoggingAndOpeningAtOnceLoseNoLine) {
  constexpr int kWriters = 8;
  constexpr int kLines = 400;
  // Every thread spins on go so the opening and logging overlap as much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      openThreadLog(dir + "/w" + std::to_string(t) + "a.log");
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) openThreadLog(dir + "/w" + std::to_string(t) + "b.log");
        VXLog("writer %d line %d", t, i);
      }
    });
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Bystanders never open a log; none of their lines may appear in any writer's file.
      for (int i = 0; i < kLines; ++i) VXLog("bystander %d line %d", t, i);
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kWriters; ++t) {
    for (int half = 0; half < 2; ++half) {
      std::string text = readLogRaw(dir + "/w" + std::to_string(t) + (half ? "b" : "a") + ".log");
      std::string expected;
      for (int i = half * kLines / 2; i < (half + 1) * kLines / 2; ++i)
        expected += "writer " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      std::string got;
      size_t start = text.find('\n') + 1;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Takes each line from just past its first colon through its line feed: a length of end
        // minus the colon's position keeps the '\n', matching the expected text.
        got += text.substr(text.find(':', start) + 1, end - text.find(':', start));
        start = end + 1;
      }
      EXPECT_EQ(got, expected) << "writer " << t << " half " << half;
    }
  }
}

// A two-byte sequence becomes one UTF-16 unit, a four-byte sequence a surrogate pair, and the
// invalid byte 0xff becomes U+FFFD with its neighbours kept.
TEST(Utf8ToWide, GivesUtf16Units) {
  EXPECT_EQ(utf8ToWide(""), std::wstring());
  EXPECT_EQ(utf8ToWide("ab"), std::wstring(L"ab"));
  EXPECT_EQ(utf8ToWide("\xc3\xa9"), std::wstring(1, wchar_t(0xe9)));
  EXPECT_EQ(utf8ToWide("\xf0\x9f\x98\x80"), (std::wstring{wchar_t(0xd83d), wchar_t(0xde00)}));
  EXPECT_EQ(utf8ToWide("a\xffz"), (std::wstring{L'a', wchar_t(0xfffd), L'z'}));
}

}  // namespace
