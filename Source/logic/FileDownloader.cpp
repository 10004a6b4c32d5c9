#include "logic/FileDownloader.h"

#include <civetweb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/BlockingCallTimeout.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kErrorTextSize = 512;

struct ConnectionCloser {
  void operator()(mg_connection* connection) const { mg_close_connection(connection); }
};
using OwnedConnection = std::unique_ptr<mg_connection, ConnectionCloser>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool isUnreservedByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Below the save folder, naming a file (not ending in "/"), with no "." or ".." component.
bool isDownloadTarget(const std::string& localPath) {
  std::string saveFolder = getSavePath("");
  if (saveFolder.empty() || localPath.size() <= saveFolder.size() ||
      localPath.compare(0, saveFolder.size(), saveFolder) != 0 || localPath.back() == '/')
    return false;
  for (const std::string& component : splitString(localPath, '/'))
    if (component == "." || component == "..") return false;
  return true;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string percentEncodeURLPath(const std::string& path) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (char character : path) {
    unsigned char byte = static_cast<unsigned char>(character);
    if (byte == '/' || isUnreservedByte(byte)) {
      encoded += character;
    } else {
      encoded += '%';
      encoded += kHexDigits[byte >> 4];
      encoded += kHexDigits[byte & 0x0f];
    }
  }
  return encoded;
}

FileDownloader::FileDownloader(std::string host, std::string portText)
    : host_(std::move(host)),
      portText_(std::move(portText)),
      receiveBuffer_(std::make_unique_for_overwrite<char[]>(kReceiveBufferSize)) {
  mg_init_library(0);
}

FileDownloader::~FileDownloader() { mg_exit_library(); }

bool FileDownloader::download(const std::string& remotePath, const std::string& localPath) {
  if (!isDownloadTarget(localPath)) {
    VXLog("ERROR:Refusing to download \"%s\" to \"%s\": the file must lie below the save folder, "
          "without \".\" or \"..\" components.",
          remotePath.c_str(), localPath.c_str());
    return false;
  }

  platform::BlockingCallTimeout timeout;
  if (!timeout.valid())
    VXLog("WARNING:The download of %s has no time-out: a silent server can stall it.",
          remotePath.c_str());

  const std::string request =
      "GET /" + percentEncodeURLPath(remotePath) + " HTTP/1.0\r\n \r\n\r\n";
  const int port = static_cast<int>(std::strtol(portText_.c_str(), nullptr, 10));
  char errorText[kErrorTextSize] = "";

  // Connecting and sending the request.
  timeout.arm(timeoutMilliseconds);
  OwnedConnection connection(
      mg_connect_client(host_.c_str(), port, 0, errorText, sizeof errorText));
  bool sent = connection && mg_write(connection.get(), request.data(), request.size()) ==
                                static_cast<int>(request.size());
  if (connection && !sent) std::snprintf(errorText, sizeof errorText, "could not send the request");
  if (timeout.disarm() && !sent)
    VXLog("ERROR:No connection to http server at host:%s:%s within %d ms.", host_.c_str(),
          portText_.c_str(), timeoutMilliseconds);
  if (!sent) {
    VXLog("Failed to connect to http server at host:%s:%s. %s", host_.c_str(), portText_.c_str(),
          errorText);
    return false;
  }

  // The response head; civetweb keeps to its own time-out here.
  auto headStart = std::chrono::steady_clock::now();
  if (mg_get_response(connection.get(), errorText, sizeof errorText, timeoutMilliseconds) < 0) {
    if (millisecondsSince(headStart) >= timeoutMilliseconds)
      VXLog("ERROR:No response from http server at host:%s:%s within %d ms.", host_.c_str(),
            portText_.c_str(), timeoutMilliseconds);
    VXLog("Failed to connect to http server at host:%s:%s. %s", host_.c_str(), portText_.c_str(),
          errorText);
    return false;
  }
  const mg_response_info* response = mg_get_response_info(connection.get());
  if (response->status_code != 200) {
    VXLog("Failed to download file, got response:%d %s", response->status_code,
          response->status_text ? response->status_text : "");
    return false;
  }
  const long long expectedLength = response->content_length;  // -1 without Content-Length

  const std::string temporaryPath = localPath + ".tmp";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporaryPath.c_str(), "wb"));
  if (!file) {
    VXLog("Failed to download file, file save location not found:%s", localPath.c_str());
    return false;
  }

  // The body. A read interrupted by the time-out hands over what it has; only a read that brings
  // nothing before the time-out gives up.
  long long received = 0;
  bool failed = false;
  for (;;) {
    timeout.arm(timeoutMilliseconds);
    int count = mg_read(connection.get(), receiveBuffer_.get(), kReceiveBufferSize);
    bool late = timeout.disarm();
    if (count > 0) {
      VXLog("receieved %d bytes", count);
      if (std::fwrite(receiveBuffer_.get(), 1, static_cast<size_t>(count), file.get()) !=
          static_cast<size_t>(count)) {
        VXLog("ERROR:Failed to write the download to %s: %s", temporaryPath.c_str(),
              std::strerror(errno));
        failed = true;
        break;
      }
      received += count;
      continue;
    }
    if (count < 0 && late) {
      VXLog("ERROR:The download of %s received nothing for %d ms; giving up.", remotePath.c_str(),
            timeoutMilliseconds);
      failed = true;
    }
    break;
  }
  // Without a Content-Length the body ends with the connection, which civetweb reports as a
  // failed read; with one, the body is whole only at that length.
  if (!failed && expectedLength >= 0 && received != expectedLength) {
    VXLog("ERROR:The download of %s ended after %lld of %lld bytes.", remotePath.c_str(), received,
          expectedLength);
    failed = true;
  }
  connection.reset();

  if (std::fclose(file.release()) != 0 && !failed) {
    VXLog("ERROR:Failed to write the download to %s: %s", temporaryPath.c_str(),
          std::strerror(errno));
    failed = true;
  }
  if (!failed && !platform::renamePath(temporaryPath, localPath)) {
    VXLog("ERROR:Failed to move the download %s onto %s: %s", temporaryPath.c_str(),
          localPath.c_str(), std::strerror(errno));
    failed = true;
  }
  if (failed) removeFile(temporaryPath);
  return !failed;
}
