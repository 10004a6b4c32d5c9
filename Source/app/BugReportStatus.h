#pragma once
// The record a bug report's worker and its upload send to the main thread, copied through the
// report's status queue.

#include <cstdint>
#include <string>

struct BugReportStatus {
  // "uploading", "uploadComplete", "uploadFailed", "connectionFailed", "cancelled", "zipFailed"
  // or "fileTooLarge".
  std::string status;
  std::string detail;  // empty, or the server's answer
  bool finished = false;
  int32_t progress = 0;
  int32_t total = 0;
};
