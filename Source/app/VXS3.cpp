/*
 * Uploads a bug report archive to an S3-style object store over a verified TLS connection, signing
 * the PUT with AWS Signature Version 4. uploadBugReportFile loads the upload settings from JSON,
 * opens a TlsConnection with retries, then builds canonical request, string to sign and signature
 * through the VXS3 helpers in that order. It writes the request head and then the body in pieces,
 * pushing "uploading" statuses onto statusQueue and checking cancelQueue between steps. It finally
 * reads and parses the HTTP answer; the returned status is the final one, while intermediate ones
 * only travel through the queue.
 */
#include "app/VXS3.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <rapidjson/document.h>
#include <thread>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace {

// Each byte gives two lowercase digits, high nibble first, so 0x3f becomes "3f"; every position of
// the pre-sized string is overwritten.
std::string toHex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

// True only when `text` has exactly `length` characters and each passes `accept`, so an empty
// string passes only when `length` is 0.
bool allOf(const std::string& text, size_t length, bool (*accept)(char)) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

// A host name: letters, digits, '-' and '.', not empty.
bool isHostName(const std::string& host) {
  // 253 is the longest host name the DNS allows in text form.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

// Takes the oldest error on the thread's OpenSSL queue and then clears the rest, so a later
// failure does not report a stale entry; with nothing queued it gives a generic text.
std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// One TLS connection with the server's chain and host name verified.
class TlsConnection {
 public:
  ~TlsConnection() { close(); }

  // Tries each resolved address; false with `error` set when none gives a verified connection.
  bool open(const VXS3Settings& settings, std::string& error) {
    // Each call makes a fresh context; on any failure it stays set until close(), which the caller
    // runs between attempts.
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) {
      error = sslErrorText();
      return false;
    }
    // With SSL_VERIFY_PEER the handshake fails unless the chain verifies against the trusted
    // store: the system's default paths when caFile is empty, else only caFile.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    const bool trusted = settings.caFile.empty()
                             ? SSL_CTX_set_default_verify_paths(context_) == 1
                             : SSL_CTX_load_verify_locations(context_, settings.caFile.c_str(), nullptr) == 1;
    if (!trusted) {
      error = "cannot load the trusted certificates: " + sslErrorText();
      return false;
    }
    // AF_UNSPEC accepts IPv4 and IPv6 addresses alike; the port goes in as a service text so
    // getaddrinfo fills it into each address.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string port = std::to_string(settings.port);
    const int resolved = getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0) {
      error = gai_strerror(resolved);
      return false;
    }
    // Preset so an empty address list still reports a reason; each failed address overwrites it,
    // so the caller sees the last one's.
    error = "no address";
    for (addrinfo* address = addresses; address; address = address->ai_next) {
      if (tryAddress(address, settings.host, error)) {
        freeaddrinfo(addresses);
        return true;
      }
      // Drops the failed address's SSL object and socket but keeps the context for the next
      // address.
      closeSocket();
    }
    freeaddrinfo(addresses);
    return false;
  }

  // Writes all bytes; false on failure.
  bool write(const char* data, size_t size) {
    // SSL_write takes an int, so each call is capped at 1 << 30 bytes; the loop also covers
    // partial writes, and any result of 0 or less ends as failure.
    if (size == 0) return true;
    size_t written = 0;
    while (written < size) {
      const int n = SSL_write(ssl_, data + written, static_cast<int>(std::min<size_t>(size - written, 1 << 30)));
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads up to `capacity` bytes, waiting at most `milliseconds`; -1 on error or time-out, 0 at the
  // end of the stream.
  int read(char* buffer, size_t capacity, int milliseconds) {
    // Bytes OpenSSL has already decrypted do not show on the socket, so poll only when none are
    // pending; otherwise it could wait for data already here. A poll time-out (0) or error gives
    // -1.
    if (SSL_pending(ssl_) == 0) {
      pollfd entry{socket_, POLLIN, 0};
      if (poll(&entry, 1, milliseconds) <= 0) return -1;
    }
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(capacity, 1 << 30)));
    if (n > 0) return n;
    const int reason = SSL_get_error(ssl_, n);
    // A clean close_notify and SSL_ERROR_SYSCALL both count as the end of the stream; any other
    // reason is an error.
    return reason == SSL_ERROR_ZERO_RETURN || reason == SSL_ERROR_SYSCALL ? 0 : -1;
  }

  // Can run more than once, since each handle is nulled after it is freed; the context goes last
  // because SSL objects are made from it.
  void close() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    closeSocket();
    if (context_) {
      SSL_CTX_free(context_);
      context_ = nullptr;
    }
  }

 private:
  bool tryAddress(addrinfo* address, const std::string& host, std::string& error) {
    // On a failed connect the socket stays in socket_ for the caller's closeSocket; when socket()
    // itself fails, errno describes that.
    socket_ = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (socket_ < 0 || ::connect(socket_, address->ai_addr, address->ai_addrlen) != 0) {
      error = std::strerror(errno);
      return false;
    }
    ssl_ = SSL_new(context_);
    // SSL_set1_host makes verification check the certificate's names against `host`;
    // SSL_set_tlsext_host_name sends it as SNI so the server can pick its certificate.
    if (!ssl_ || SSL_set_fd(ssl_, socket_) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      error = sslErrorText();
      return false;
    }
    if (SSL_connect(ssl_) != 1) {
      // When verification failed, its X509 reason names the certificate problem; otherwise the
      // OpenSSL error queue holds the cause.
      const long verify = SSL_get_verify_result(ssl_);
      error = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : sslErrorText();
      return false;
    }
    return true;
  }
  void closeSocket() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int socket_ = -1;
};

// Every status built here is finished; the in-progress "uploading" statuses are built directly in
// uploadBugReportFile instead.
BugReportStatus statusOf(const char* word, int32_t progress = 0, int32_t total = 0) {
  BugReportStatus status;
  status.status = word;
  status.finished = true;
  status.progress = progress;
  status.total = total;
  return status;
}

// Pops at most one byte per call; only a nonzero byte means cancel, and a zero byte is consumed
// without effect.
bool cancelSeen(ThreadSafeQueue<uint8_t>& cancelQueue) {
  uint8_t byte = 0;
  return cancelQueue.tryPop(byte) && byte != 0;
}

// gmtime_r gives UTC, which the signature's dates require; the longest format used yields 16
// characters, well within the buffer.
std::string utcText(std::time_t now, const char* format) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof(text), format, &parts);
  return text;
}

}  // namespace

// SHA-256 gives 32 bytes, so 64 hex digits; used for the payload hash and the hash of the
// canonical request.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(digest, length);
}

// Returns the raw digest, not hex, because signature() feeds each result in as the next HMAC key.
std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hmacSha256Hex(const std::string& key, const std::string& data) {
  const std::string raw = hmacSha256(key, data);
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// A missing file and an empty one both read as empty text and fail. Absent keys keep the members'
// current values; a present key of the wrong type fails.
bool VXS3Settings::load(const std::string& path) {
  const std::string text = fileExistsAtPath(path) ? getFileContents(path) : std::string();
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (text.empty() || document.HasParseError() || !document.IsObject()) {
    VXLog("ERROR:The bug report upload settings %s are missing or not JSON", path);
    return false;
  }
  auto textOf = [&](const char* key, std::string& out) {
    if (!document.HasMember(key)) return true;
    if (!document[key].IsString()) return false;
    out = document[key].GetString();
    return true;
  };
  bool valid = textOf("host", host) && textOf("accessKeyID", accessKeyID) &&
               textOf("secretAccessKey", secretAccessKey) && textOf("caFile", caFile);
  if (document.HasMember("port")) {
    valid = valid && document["port"].IsInt() && document["port"].GetInt() > 0 && document["port"].GetInt() < 65536;
    if (valid) port = document["port"].GetInt();
  }
  // The checks apply to the values in effect, read or kept: the key ID must be 20 capital letters
  // or digits, the secret 40 characters of the base64 alphabet.
  valid = valid && isHostName(host) &&
          allOf(accessKeyID, 20, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }) &&
          allOf(secretAccessKey, 40, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
          });
  if (!valid) VXLog("ERROR:The bug report upload settings %s hold a value not of its form", path);
  return valid;
}

// For reportID "abc" and title "crash" the key is kVersionText followed by "_abc_crash.zip".
std::string VXS3::objectKey(const std::string& reportID, const std::string& title) {
  return std::string(kVersionText) + "_" + reportID + "_" + title + ".zip";
}

// Unreserved characters and '/' stay, so path segments survive; any other byte becomes %XX in
// capitals, a space giving "%20". The same encoded key goes into the canonical request and the
// request line, so the two match.
std::string VXS3::encodeKey(const std::string& key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kDigits[c >> 4];
      encoded += kDigits[c & 15];
    }
  }
  return encoded;
}

// Lines in order: method, path, an empty query, the five headers in lower case and sorted, a blank
// line, the signed-header list, the payload hash. The header names must match signedHeaders and
// the head sent in uploadBugReportFile, or the server computes a different signature.
std::string VXS3::canonicalRequest(const std::string& encodedKey, int64_t size, const std::string& host,
                                   const std::string& payloadHash, const std::string& requestDate) {
  return "PUT\n/" + encodedKey + "\n\ncontent-length:" + std::to_string(size) +
         "\ncontent-type:application/zip\nhost:" + host + "\nx-amz-content-sha256:" + payloadHash +
         "\nx-amz-date:" + requestDate + "\n\ncontent-length;content-type;host;x-amz-content-sha256;x-amz-date\n" +
         payloadHash;
}

std::string VXS3::stringToSign(const std::string& requestDate, const std::string& dateStamp,
                               const std::string& canonical) {
  return "AWS4-HMAC-SHA256\n" + requestDate + "\n" + dateStamp + "/" + kRegion + "/" + kService + "/aws4_request\n" +
         sha256Hex(canonical);
}

// The signing key depends only on the secret, the date stamp, kRegion and kService; only the last
// HMAC is hex-encoded.
std::string VXS3::signature(const std::string& secretAccessKey, const std::string& dateStamp,
                            const std::string& toSign) {
  std::string key = hmacSha256("AWS4" + secretAccessKey, dateStamp);
  key = hmacSha256(key, kRegion);
  key = hmacSha256(key, kService);
  key = hmacSha256(key, "aws4_request");
  return hmacSha256Hex(key, toSign);
}

BugReportStatus VXS3::uploadBugReportFile(std::vector<char>& responseBuffer, const std::string& archivePath,
                                          const std::string& reportID, const std::string& reportTitle,
                                          ThreadSafeQueue<uint8_t>& cancelQueue,
                                          ThreadSafeQueue<BugReportStatus>& statusQueue) {
  VXLog("uploadBugReportFile %s", archivePath);
  VXS3Settings settings;
  // A non-empty settingsPath replaces "bugReportUpload.json" in the save folder.
  if (!settings.load(settingsPath.empty() ? getSavePath("bugReportUpload.json") : settingsPath)) {
    return statusOf("connectionFailed");
  }
  TlsConnection connection;
  // Up to kConnectAttempts tries with kConnectRetryMilliseconds between them; close() frees each
  // failed try's context before the next.
  for (int attempt = 1;; ++attempt) {
    std::string error;
    if (connection.open(settings, error)) break;
    connection.close();
    VXLog("Failed to connect to s3 server %s", error.substr(0, 511));
    if (attempt == kConnectAttempts) return statusOf("connectionFailed");
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMilliseconds));
  }
  // Cancellation is seen only here, after the head is written and after each body piece except the
  // first.
  if (cancelSeen(cancelQueue)) return statusOf("cancelled");

  const std::string body = getFileContents(archivePath);
  const int64_t size = static_cast<int64_t>(body.size());
  BugReportStatus uploading;
  uploading.status = "uploading";
  uploading.total = static_cast<int32_t>(size);
  statusQueue.push(uploading);

  // Both date texts come from one time value, so the date stamp is always the prefix of the
  // request date.
  const std::time_t now = std::time(nullptr);
  const std::string requestDate = utcText(now, "%Y%m%dT%H%M%SZ");
  const std::string dateStamp = utcText(now, "%Y%m%d");
  const std::string payloadHash = sha256Hex(body);
  const std::string signedHeaders = "content-length;content-type;host;x-amz-content-sha256;x-amz-date";
  const std::string key = encodeKey(objectKey(reportID, reportTitle));
  const std::string canonical = canonicalRequest(key, size, settings.host, payloadHash, requestDate);
  VXLog("canonicalRequest:%s", canonical);
  const std::string toSign = stringToSign(requestDate, dateStamp, canonical);
  VXLog("stringToSign:%s", toSign);
  const std::string scope = dateStamp + "/" + kRegion + "/" + kService + "/aws4_request";
  const std::string signed_ = signature(settings.secretAccessKey, dateStamp, toSign);
  auto head = [&](const std::string& keyID, const std::string& signatureText) {
    return "PUT /" + key + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
           "\r\nContent-Type: application/zip\r\nHost: " + settings.host + "\r\nx-amz-date: " + requestDate +
           "\r\nx-amz-content-sha256:" + payloadHash + "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=" + keyID + "/" +
           scope + ", SignedHeaders=" + signedHeaders + ", Signature=" + signatureText + "\r\n\r\n";
  };
  // The logged head has the key ID and signature masked; the canonical request and string to sign
  // logged above hold neither.
  VXLog("request:%s", head("<redacted>", "<redacted>"));
  const std::string request = head(settings.accessKeyID, signed_);
  const bool headWritten = connection.write(request.data(), request.size());
  // Checked before the write's result, so a cancel requested meanwhile wins over a failed write.
  if (cancelSeen(cancelQueue)) return statusOf("cancelled");
  if (!headWritten) {
    VXLog("Failed to send get request with result:%d", -1);
    return statusOf("uploadFailed");
  }

  int64_t sent = 0;
  bool first = true;
  // A do-while sends at least one piece: an empty archive writes 0 bytes, which succeeds, and
  // pushes one 0/0 status.
  do {
    const size_t piece = std::min<size_t>(kPieceBytes, static_cast<size_t>(size - sent));
    if (!connection.write(body.data() + sent, piece)) {
      VXLog("Failed to send file body");
      return statusOf("uploadFailed");
    }
    if (!first && cancelSeen(cancelQueue)) return statusOf("cancelled");
    first = false;
    sent += static_cast<int64_t>(piece);
    VXLog("wrote:%d/%d bytes", static_cast<long long>(sent), static_cast<long long>(size));
    BugReportStatus progress;
    progress.status = "uploading";
    progress.progress = static_cast<int32_t>(sent);
    progress.total = static_cast<int32_t>(size);
    statusQueue.push(progress);
  } while (sent < size);

  // The answer's head, then its body (up to the buffer's size).
  std::string received;
  size_t headEnd = std::string::npos;
  char chunk[16384];
  // Reads until the blank line that ends the head; a time-out, closed stream or 64 KiB without it
  // fails.
  while (headEnd == std::string::npos) {
    const int n = connection.read(chunk, sizeof(chunk), responseWaitMilliseconds);
    if (n <= 0) {
      VXLog("Failed to get response with code:%d", -1);
      return statusOf("uploadFailed");
    }
    received.append(chunk, static_cast<size_t>(n));
    headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos && received.size() > 65536) {
      VXLog("Failed to get response with code:%d", -2);
      return statusOf("uploadFailed");
    }
  }
  const std::string headText = received.substr(0, headEnd);
  int code = 0;
  char statusText[128] = {};
  // The version is skipped; the code is required, the reason text optional (at most 127
  // characters).
  if (std::sscanf(headText.c_str(), "HTTP/%*d.%*d %d %127[^\r\n]", &code, statusText) < 1) {
    VXLog("Failed to get response with code:%d", -3);
    return statusOf("uploadFailed");
  }
  long long contentLength = -1;
  // Starts at the first CRLF, so the status line is skipped; the last line runs to the end because
  // find then returns npos. The header name matches in any case; -1 means no length, so the body
  // is read until the stream ends or a read times out.
  for (size_t at = headText.find("\r\n"); at != std::string::npos; at = headText.find("\r\n", at + 2)) {
    const std::string line = headText.substr(at + 2, headText.find("\r\n", at + 2) - at - 2);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      contentLength = std::atoll(line.c_str() + 15);
    }
  }
  // Bytes received past the head are the start of the body.
  std::string answerBytes = received.substr(headEnd + 4);
  const size_t capacity = responseBuffer.size();
  // Reads the body as the server sends it: up to its length, or to the end of the stream.
  auto readBody = [&](std::string& into, size_t limit) {
    // Stops at `limit`, at the content length, or when a read ends, fails or times out.
    while (into.size() < limit && (contentLength < 0 || static_cast<long long>(into.size()) < contentLength)) {
      const int n = connection.read(chunk, sizeof(chunk), responseWaitMilliseconds);
      if (n <= 0) break;
      into.append(chunk, static_cast<size_t>(n));
    }
  };
  readBody(answerBytes, capacity);
  std::string answer;
  int lastRead = 0;
  if (!answerBytes.empty()) {
    // At most `capacity` bytes reach responseBuffer; lastRead marks that more arrived than fits,
    // and then the answer is not logged.
    const size_t taken = std::min(answerBytes.size(), capacity);
    std::memcpy(responseBuffer.data(), answerBytes.data(), taken);
    answer.assign(responseBuffer.data(), taken);
    VXLog("receieved %d bytes", static_cast<long long>(taken));
    lastRead = answerBytes.size() > capacity ? 1 : 0;
    if (lastRead) VXLog("ERROR:read buffer not big enough in VXS3::uploadBugReportFile");
  }
  // Only 200 counts as success; any other code returns "uploadFailed" with the answer as its
  // detail.
  if (code == 200) {
    if (lastRead == 0) VXLog("Response:%s", answer);
    return statusOf("uploadComplete", static_cast<int32_t>(size), static_cast<int32_t>(size));
  }
  VXLog("Failed to upload file, got status:%d %s", code, std::string(statusText));
  if (lastRead == 0) VXLog("Response:%s", answer);
  BugReportStatus failed = statusOf("uploadFailed");
  failed.detail = answer;
  return failed;
}
