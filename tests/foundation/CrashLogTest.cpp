// The crash handler, run in child processes: each child installs the hooks at static
// initialisation, crashes in its own way and must leave "crashLog.log" and die by its signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace {

std::string childProgram() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return "pelmora_crash_child";
  std::string self(buffer, static_cast<size_t>(length));
  return self.substr(0, self.rfind('/') + 1) + "pelmora_crash_child";
}

// Runs the crash child with its own XDG_DATA_HOME and returns its wait status.
int runChild(const std::string& mode, const std::string& dataHome) {
  std::string program = childProgram();
  pid_t pid = fork();
  if (pid == 0) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    execl(program.c_str(), program.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string saveFolder(const std::string& dataHome) { return dataHome + "/dorvanquill/pelmora/"; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// The messages of a thread log, without the banner and the times.
std::vector<std::string> logMessages(const std::string& logText) {
  std::vector<std::string> messages;
  std::vector<std::string> all = lines(logText);
  for (size_t i = 1; i < all.size(); ++i) {
    size_t colon = all[i].find(':');
    messages.push_back(colon == std::string::npos ? all[i] : all[i].substr(colon + 1));
  }
  return messages;
}

// The entries of a stack trace, outermost first: each begins with its "#<n>" line and holds the
// lines below it (inlined calls, source snippets) up to the next entry.
struct TraceEntry {
  int number = -1;
  std::string text;
};
std::vector<TraceEntry> traceEntries(const std::vector<std::string>& logLines) {
  std::vector<TraceEntry> entries;
  for (const std::string& line : logLines) {
    if (line.size() > 1 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      entries.push_back({std::atoi(line.c_str() + 1), line + "\n"});
    } else if (!entries.empty()) {
      entries.back().text += line + "\n";
    }
  }
  return entries;
}

// The lines of the crash child's source file that each of its crashing functions spans, as the
// child itself reports them.
struct SourceLines {
  int first = 0;
  int last = -1;
};
std::map<std::string, SourceLines> crashingFunctionLines() {
  std::map<std::string, SourceLines> functions;
  FILE* child = popen((childProgram() + " lines").c_str(), "r");
  if (!child) return functions;
  char line[256];
  while (std::fgets(line, sizeof line, child)) {
    char name[128];
    SourceLines lines;
    if (std::sscanf(line, "lines %127s %d %d", name, &lines.first, &lines.last) == 3) functions[name] = lines;
  }
  pclose(child);
  return functions;
}

// Whether the entry shows a frame (called or inlined there) at a line of the crash child's source
// file that lies within `lines`. The frame is known by its file and line, not by the function name
// the trace gives it: that name comes from the debug information as the compiler laid it out
// (with precompiled headers a frame can carry the name of a built-in).
bool passesThrough(const TraceEntry& entry, const SourceLines& lines) {
  static const std::regex location("CrashChild\\.cpp\", line ([0-9]+)");
  for (auto match = std::sregex_iterator(entry.text.begin(), entry.text.end(), location);
       match != std::sregex_iterator(); ++match) {
    const int line = std::stoi((*match)[1].str());
    if (line >= lines.first && line <= lines.last) return true;
  }
  return false;
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* crashingFunction;
  std::vector<std::string> hookLines;  // what the crashing thread logs after "crash child mode:..."
  bool otherThread;
};

// What every crash log must show, however the compiler laid out the crashing code: the banner, a
// stack trace (outermost call first, numbered down to #0) that passes through the crashing
// function's frame with its file and line, and none of the crash handler's own frames; and the
// process dies by the crash's signal.
TEST(CrashLog, EachCrashWritesTheBannerAndATraceAndDiesByItsSignal) {
  const CrashCase cases[] = {
      {"null", SIGSEGV, "crashChildNullDereference", {}, false},
      {"abort", SIGABRT, "crashChildAbort", {"signal_handler", "actualSignal_handler"}, false},
      {"terminate", SIGABRT, "crashChildTerminate", {"terminator", "actualSignal_handler"}, false},
      {"exception", SIGABRT, "crashChildUncaughtException", {"terminator", "actualSignal_handler"}, false},
      {"thread", SIGSEGV, "crashChildNullDereference", {}, true},
      // No room is left on the overflowed stack: the hooks run on the thread's alternate stack.
      {"overflow", SIGSEGV, "crashChildRecursion", {}, false},
      {"threadOverflow", SIGSEGV, "crashChildRecursion", {}, true},
  };
  const std::map<std::string, SourceLines> functionLines = crashingFunctionLines();
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(functionLines.count(c.crashingFunction), 1u) << "the child reports no lines of " << c.crashingFunction;
    const SourceLines crashingLines = functionLines.at(c.crashingFunction);
    ASSERT_LE(crashingLines.first, crashingLines.last);
    std::string dataHome = pelmora_test::makeTempDir("pelmora-crash");
    int status = runChild(c.mode, dataHome);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    std::string logPath = saveFolder(dataHome) + "crashLog.log";
    std::string crashLog;
    ASSERT_TRUE(pelmora_test::readWholeFile(logPath, crashLog));
    std::vector<std::string> logLines = lines(crashLog);
    ASSERT_GE(logLines.size(), 3u);
    const std::string bannerStart = "******************* " + logPath + " 0.4.2.5 ";
    EXPECT_EQ(logLines[0].compare(0, bannerStart.size(), bannerStart), 0) << logLines[0];
    EXPECT_EQ(logLines[0].substr(logLines[0].size() - 20), " *******************");
    const std::string header = c.otherThread ? "Stack trace (most recent call last) in thread "
                                             : "Stack trace (most recent call last):";
    EXPECT_EQ(logLines[1].compare(0, header.size(), header), 0) << logLines[1];
    EXPECT_EQ(crashLog.find('\r'), std::string::npos);
    EXPECT_EQ(crashLog.find("\x1b["), std::string::npos) << "no colour in a file";

    // A trace, outermost call first, counting down to the most recent one.
    std::vector<TraceEntry> entries = traceEntries(logLines);
    ASSERT_GE(entries.size(), 2u) << crashLog;
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(entries[i].number, static_cast<int>(entries.size() - 1 - i)) << entries[i].text;

    // It passes through the crashing function's frame, known by its file and line.
    auto crashing = std::find_if(entries.begin(), entries.end(), [&](const TraceEntry& entry) {
      return passesThrough(entry, crashingLines);
    });
    EXPECT_NE(crashing, entries.end()) << crashLog;
    // A fault's trace starts at the faulting instruction: the innermost entry is that frame.
    if (c.signal == SIGSEGV) {
      EXPECT_TRUE(passesThrough(entries.back(), crashingLines)) << crashLog;
    }
    // None of the crash handler's own frames.
    for (const char* hook : {"crashHandler", "signal_handler", "terminator"}) {
      EXPECT_EQ(crashLog.find(hook), std::string::npos) << crashLog;
    }

    std::string threadLog;
    ASSERT_TRUE(pelmora_test::readWholeFile(saveFolder(dataHome) + "childLog.log", threadLog));
    std::vector<std::string> messages = logMessages(threadLog);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], std::string("crash child mode:") + c.mode);
    std::vector<std::string> hookLines(messages.begin() + 1, messages.end());
    EXPECT_EQ(hookLines, c.hookLines);
  }
}

TEST(CrashLog, NormalExitLeavesAnOldCrashLogUntouched) {
  std::string dataHome = pelmora_test::makeTempDir("pelmora-crash");
  std::string folder = saveFolder(dataHome);
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string old = "crash log of an earlier run\n";
  std::ofstream(folder + "crashLog.log", std::ios::binary) << old;

  int status = runChild("exit", dataHome);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string contents;
  ASSERT_TRUE(pelmora_test::readWholeFile(folder + "crashLog.log", contents));
  EXPECT_EQ(contents, old);
}

TEST(CrashLog, CrashWithoutASaveFolderStillEndsTheProcess) {
  // XDG_DATA_HOME names a file, so no save folder can be made and no crash log written.
  std::string dataHome = pelmora_test::makeTempDir("pelmora-crash") + "/not-a-folder";
  std::ofstream(dataHome) << "x";
  int status = runChild("null", dataHome);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  status = runChild("abort", dataHome);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

}  // namespace
