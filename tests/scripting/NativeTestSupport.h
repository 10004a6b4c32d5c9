#pragma once
// Helpers for the tests of native libraries: where the built libraries are.

#include <string>
#include <vector>

#include "foundation/LogCapture.h"

namespace native_test {

// build/bin/testmods/<name>.so
std::string testModPath(const std::string& name);
// Copies `from` to `to`; fails the test when it cannot.
void copyFile(const std::string& from, const std::string& to);

using foundation_test::LogCapture;

}  // namespace native_test
