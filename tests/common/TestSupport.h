#pragma once
// Small helpers shared by the test binaries.

#include <string>
#include <vector>

namespace pelmora_test {

// A fresh folder below the system's temporary folder; removed by nobody (tests are short-lived).
std::string makeTempDir(const std::string& prefix);

// The message boxes shown since the last clear, as "title: message".
void recordMessageBox(const std::string& title, const std::string& message);
std::vector<std::string> shownMessageBoxes();
void clearShownMessageBoxes();

// Whole contents of a file read directly (no recovery rules), or nullopt-like empty + false.
bool readWholeFile(const std::string& path, std::string& contents);

// The whole contents of a file, or "" when it cannot be read.
std::string fileContents(const std::string& path);

}  // namespace pelmora_test
