#pragma once
// The upload of a finished bug-report archive to the object-storage service: one HTTPS PUT signed
// with AWS Signature Version 4, on our own small HTTPS client over OpenSSL (the server's
// certificate chain is checked against the system store or the configured CA file, and its host
// name with SSL_set1_host; SNI is sent; each resolved address is tried).
//
// The service's settings come from "bugReportUpload.json" in the save folder:
//   { "host": "<the bucket's host>", "port": 443, "accessKeyID": "<20 of A-Z 0-9>",
//     "secretAccessKey": "<40 of the base64 alphabet>", "caFile": "<PEM file, or empty>" }
// A missing file or values not of these forms end the upload at once as "connectionFailed".
// Neither the secret nor the signature is ever logged ("<redacted>" in the logged head).
//
// Runs on the bug-report worker thread; it shares only the two queues with the main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "app/BugReportStatus.h"
#include "foundation/ThreadSafeQueue.h"

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes);
// HMAC-SHA256 as its raw 32 bytes, and as 64 lower-case hexadecimal digits.
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha256Hex(const std::string& key, const std::string& data);

struct VXS3Settings {
  std::string host;
  int port = 443;
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string caFile;
  // Reads and checks "bugReportUpload.json" (an "ERROR:" line and false when it is missing or a
  // value is not of its form).
  bool load(const std::string& path);
};

class VXS3 {
 public:
  static constexpr const char* kRegion = "us-west-1";
  static constexpr const char* kService = "s3";
  static constexpr const char* kVersionText = "0.4.2.5";
  static constexpr size_t kPieceBytes = 262144;
  static constexpr size_t kResponseBufferBytes = 1048576;
  static constexpr int kConnectAttempts = 11;
  static constexpr int kConnectRetryMilliseconds = 1000;

  // The object key of a report: version, "_", report identifier, "_", title, ".zip".
  static std::string objectKey(const std::string& reportID, const std::string& title);
  // The key percent-encoded by SigV4's rules ("/" kept), as it appears in the request line and in
  // the canonical request.
  static std::string encodeKey(const std::string& key);
  // The canonical request (no final newline), the string to sign and the signature.
  static std::string canonicalRequest(const std::string& encodedKey, int64_t size, const std::string& host,
                                      const std::string& payloadHash, const std::string& requestDate);
  static std::string stringToSign(const std::string& requestDate, const std::string& dateStamp,
                                  const std::string& canonical);
  static std::string signature(const std::string& secretAccessKey, const std::string& dateStamp,
                               const std::string& toSign);

  // Uploads the archive; pushes "uploading" statuses as it goes, takes at most one byte of the
  // cancel queue at each check, and returns the final status (not yet marked finished).
  BugReportStatus uploadBugReportFile(std::vector<char>& responseBuffer, const std::string& archivePath,
                                      const std::string& reportID, const std::string& reportTitle,
                                      ThreadSafeQueue<uint8_t>& cancelQueue,
                                      ThreadSafeQueue<BugReportStatus>& statusQueue);

  // How long the server may take to answer after the body was sent.
  int responseWaitMilliseconds = 100000;
  // Where the service's settings are read; "" : "bugReportUpload.json" in the save folder.
  std::string settingsPath;
};
