#pragma once
// Small helpers shared by the test binaries.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pelmora_test {

// A fresh folder below the system's temporary folder; removed by nobody (tests are short-lived).
std::string makeTempDir(const std::string& prefix);

// The message boxes shown since the last clear, as "title: message".
void recordMessageBox(const std::string& title, const std::string& message);
std::vector<std::string> shownMessageBoxes();
void clearShownMessageBoxes();

// How long a test waits for another thread or process: `wait` in an ordinary build, longer in a
// build whose every test's time limit was made longer (a sanitizer build runs several times
// slower).
std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait);

// Polls `condition` every few milliseconds until it holds (true) or scaledWait(`wait`) has passed
// (false): for events that leave no queue or condition variable to wait on, such as a file
// growing or a child process writing its report.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait);

// Whole contents of a file read directly (no recovery rules), or nullopt-like empty + false.
bool readWholeFile(const std::string& path, std::string& contents);

// The whole contents of a file, or "" when it cannot be read.
std::string fileContents(const std::string& path);

}  // namespace pelmora_test
