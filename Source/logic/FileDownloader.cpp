/*
 * Downloads one file over plain HTTP/1.0 into a path below the save folder. It writes a ".tmp"
 * sibling first and renames that onto the target only once the whole body has arrived and been
 * closed. Every wait polls the socket together with the DownloadCancellation's pipe, so cancel()
 * called from another thread wakes any pending wait at once. Two clocks bound the work: a per-step
 * time-out of timeoutMilliseconds, never reaching past the deadline, and one overall deadline of
 * deadlineMilliseconds. The response head is read into receiveBuffer_, parsed and checked (status
 * 200, no Transfer-Encoding, a valid Content-Length no larger than maxBodyBytes) before the body
 * is streamed into the file.
 */
#include "logic/FileDownloader.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/FileSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// The deleter closes the temporary file on every early return; the success path releases the file
// and calls fclose itself so that its result can be checked.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// These are RFC 3986's unreserved characters; together with '/' they pass through
// percentEncodeURLPath unescaped.
bool isUnreservedByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Below the save folder, naming a file (not ending in "/"), with no "." or ".." component.
bool isDownloadTarget(const std::string& localPath) {
  // A plain prefix test: localPath must start byte for byte with the folder and be strictly longer
  // than it. An empty folder refuses every path.
  std::string saveFolder = getSavePath("");
  if (saveFolder.empty() || localPath.size() <= saveFolder.size() ||
      localPath.compare(0, saveFolder.size(), saveFolder) != 0 || localPath.back() == '/')
    return false;
  // Splitting on '/' finds "." or ".." anywhere in the path, so "<folder>../x" is refused even
  // though it starts with the folder.
  for (const std::string& component : splitString(localPath, '/'))
    if (component == "." || component == "..") return false;
  return true;
}

// Owns one descriptor and closes it when destroyed or reset. release() hands the descriptor out,
// so connectWithin returns a connected socket while each failed attempt closes its own socket at
// the end of its loop pass.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

enum class Wait { kReady, kTimedOut, kFailed, kCancelled };

// Waits for `events` on the socket until `limit`, or until the download is cancelled. Ready also
// covers an error or a hang-up, which the call that follows reports.
Wait waitFor(int fd, short events, Clock::time_point limit, const DownloadCancellation& cancellation) {
  // Cancellation is checked before and after poll, because the pipe wakes poll and the caller must
  // see kCancelled rather than a socket result.
  for (;;) {
    if (cancellation.cancelled()) return Wait::kCancelled;
    // The remainder is rounded up and clamped at 0. A 0.4 ms remainder therefore waits 1 ms
    // instead of spinning with a zero time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    pollfd entries[2] = {{fd, events, 0}, {cancellation.wakeDescriptor(), POLLIN, 0}};
    const int result = ::poll(entries, 2, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (cancellation.cancelled()) return Wait::kCancelled;
    if (result > 0 && entries[0].revents != 0) return Wait::kReady;
    // Only the pipe woke poll without the socket being ready; the loop goes round again to the
    // cancellation check.
    if (result > 0) continue;
    if (result == 0) {
      // A zero result can come slightly early because of the millisecond rounding, so the clock
      // decides whether the wait really timed out.
      if (Clock::now() >= limit) return Wait::kTimedOut;
      continue;
    }
    // A signal restarts the wait; any other poll error ends it.
    if (errno != EINTR) return Wait::kFailed;
  }
}

// A connected socket to host:port, or none with the reason in `reason` (`timedOut` when the time
// ran out rather than every address refusing; a cancelled attempt gives up at once).
int connectWithin(const std::string& host, const std::string& port, Clock::time_point limit,
                  const DownloadCancellation& cancellation, std::string& reason, bool& timedOut) {
  // AF_UNSPEC lets getaddrinfo return IPv4 and IPv6 addresses alike; each one is tried in order.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    reason = ::gai_strerror(lookup);
    return -1;
  }
  // freeaddrinfo runs on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  // The reason stays "no address" only when the list is empty; otherwise it holds the error of the
  // last address that failed.
  reason = "no address";
  for (const addrinfo* address = found; address; address = address->ai_next) {
    if (cancellation.cancelled()) {
      reason = "cancelled";
      return -1;
    }
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol));
    if (socket.fd() < 0) {
      reason = std::strerror(errno);
      continue;
    }
    // The socket is non-blocking, so connect normally fails with EINPROGRESS. Writability then
    // signals that the attempt finished, and SO_ERROR tells whether it succeeded.
    if (::connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        reason = std::strerror(errno);
        continue;
      }
      const Wait wait = waitFor(socket.fd(), POLLOUT, limit, cancellation);
      if (wait == Wait::kCancelled) {
        reason = "cancelled";
        return -1;
      }
      // All addresses share one limit, so a time-out ends the whole attempt instead of moving on
      // to the next address.
      if (wait == Wait::kTimedOut) {
        reason = "connecting timed out";
        timedOut = true;
        return -1;
      }
      int error = 0;
      socklen_t size = sizeof error;
      // When poll or getsockopt itself fails, the errno of that call becomes the error.
      if (wait == Wait::kFailed || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
      if (error != 0) {
        reason = std::strerror(error);
        continue;
      }
    }
    return socket.release();
  }
  return -1;
}

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A partial send drops the
// bytes already sent and tries again. A time-out, a failure or a cancellation all return false,
// and the caller tells them apart by checking cancelled().
bool sendAll(int fd, std::string_view bytes, Clock::time_point limit, const DownloadCancellation& cancellation) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waitFor(fd, POLLOUT, limit, cancellation) == Wait::kReady) {
      continue;
    }
    return false;
  }
  return true;
}

// These values are negative and differ from recv's -1, so callers can separate a failed read from
// a time-out or a cancellation.
constexpr ssize_t kReceiveTimedOut = -2;
constexpr ssize_t kReceiveCancelled = -3;

// One read: the number of bytes (0 when the peer closed the connection in order), or -1 with
// `errno` set by the failed read, or kReceiveTimedOut when nothing came before `limit`, or
// kReceiveCancelled once the download is cancelled.
ssize_t receiveWithin(int fd, char* buffer, size_t size, Clock::time_point limit,
                      const DownloadCancellation& cancellation) {
  for (;;) {
    if (cancellation.cancelled()) return kReceiveCancelled;
    // The read is tried first; the loop polls only when no data is waiting, then reads again.
    const ssize_t count = ::recv(fd, buffer, size, 0);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const Wait wait = waitFor(fd, POLLIN, limit, cancellation);
    if (wait == Wait::kCancelled) return kReceiveCancelled;
    if (wait == Wait::kTimedOut) return kReceiveTimedOut;
    if (wait == Wait::kFailed) return -1;
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A trailing '\r' is trimmed as well, so CRLF lines split on '\n' arrive clean.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// What the response head says about the body.
struct ResponseHead {
  int status = 0;
  std::string statusText;
  long long contentLength = -1;   // -1: none given
  std::string transferEncoding;   // empty: none given
  bool contentLengthValid = true; // false: not a plain decimal number, or two that differ
};

// Parses "HTTP/1.x <code> <text>" and the header lines; false when the status line is no HTTP one.
bool parseResponseHead(std::string_view head, ResponseHead& parsed) {
  // For example, "HTTP/1.0 200 OK\r\n" has its space at 8, code "200", a space at 12, status 200
  // and text "OK". "HTTP/1.1 404" with nothing after the code is accepted with empty text.
  size_t lineEnd = head.find('\n');
  const std::string_view statusLine = trimmed(head.substr(0, lineEnd));
  if (statusLine.substr(0, 5) != "HTTP/") return false;
  const size_t space = statusLine.find(' ');
  if (space == std::string_view::npos || statusLine.size() < space + 4) return false;
  const std::string_view code = statusLine.substr(space + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (statusLine.size() > space + 4 && statusLine[space + 4] != ' ') return false;
  parsed.status = std::stoi(std::string(code));
  parsed.statusText = std::string(trimmed(statusLine.substr(std::min(space + 4, statusLine.size()))));

  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 1;
    lineEnd = head.find('\n', start);
    const std::string_view line = trimmed(head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                                 : lineEnd - start));
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, among them the empty line that ends the head.
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // "(empty)" makes a Transfer-Encoding header that is present but empty still count as given.
      parsed.transferEncoding = value.empty() ? "(empty)" : std::string(value);
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      // At most 18 digits keeps stoll within long long. A repeated, equal Content-Length is
      // accepted, while a differing one marks the length invalid.
      const bool digits = !value.empty() && value.size() <= 18 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const long long length = digits ? std::stoll(std::string(value)) : -1;
      if (!digits || (parsed.contentLength >= 0 && parsed.contentLength != length)) {
        parsed.contentLengthValid = false;
      } else {
        parsed.contentLength = length;
      }
    }
  }
  return true;
}

}  // namespace

// Each other byte becomes '%' plus two upper-case hex digits: "my file.txt" gives "my%20file.txt",
// with the space 0x20 written as "%20".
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

DownloadCancellation::DownloadCancellation() {
  int ends[2];
  // The write end is non-blocking, so cancel() can never block on a full pipe. A failure to create
  // the pipe throws.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "the download cancellation's pipe");
  }
  wakeRead_ = ends[0];
  wakeWrite_ = ends[1];
}

DownloadCancellation::~DownloadCancellation() {
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void DownloadCancellation::cancel() {
  // Only the first cancel writes to the pipe; later calls return at once.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The byte is never read: the pipe stays readable, so every wait, now or later, wakes at once.
  const char byte = 1;
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Without a shared cancellation the downloader makes its own, so cancellation_ is never null. The
// receive buffer is allocated once and left uninitialised.
FileDownloader::FileDownloader(std::string host, std::string portText,
                               std::shared_ptr<DownloadCancellation> cancellation)
    : host_(std::move(host)),
      portText_(std::move(portText)),
      receiveBuffer_(std::make_unique_for_overwrite<char[]>(kReceiveBufferSize)),
      cancellation_(cancellation ? std::move(cancellation) : std::make_shared<DownloadCancellation>()) {}

FileDownloader::~FileDownloader() = default;

// True only when the whole body was written and the temporary file was renamed onto localPath.
bool FileDownloader::download(const std::string& remotePath, const std::string& localPath) {
  if (!isDownloadTarget(localPath)) {
    VXLog("ERROR:Refusing to download \"%s\" to \"%s\": the file must lie below the save folder, "
          "without \".\" or \"..\" components.",
          remotePath.c_str(), localPath.c_str());
    return false;
  }
  const DownloadCancellation& cancellation = *cancellation_;
  auto reportCancelled = [&] {
    VXLog("The download of %s was cancelled.", remotePath.c_str());
    return false;
  };
  if (cancellation.cancelled()) return reportCancelled();
  // The deadline is fixed once here and covers connecting, the head and the body together.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMilliseconds);
  // Each step gets timeoutMilliseconds, but never time beyond the overall deadline.
  auto withinTimeout = [&] { return std::min(deadline, Clock::now() + std::chrono::milliseconds(timeoutMilliseconds)); };
  auto failedToConnect = [&](const std::string& reason) {
    VXLog("Failed to connect to http server at host:%s:%s. %s", host_.c_str(), portText_.c_str(), reason.c_str());
    return false;
  };

  // Connecting and sending the request.
  const std::string request = "GET /" + percentEncodeURLPath(remotePath) + " HTTP/1.0\r\n \r\n\r\n";
  std::string reason;
  bool connectTimedOut = false;
  Socket connection(connectWithin(host_, portText_, withinTimeout(), cancellation, reason, connectTimedOut));
  // Cancellation is checked before the connection result, so a cancelled download is reported as
  // cancelled and not as a failed connection.
  if (cancellation.cancelled()) return reportCancelled();
  if (connection.fd() < 0) {
    if (connectTimedOut) {
      VXLog("ERROR:No connection to http server at host:%s:%s within %d ms.", host_.c_str(), portText_.c_str(),
            timeoutMilliseconds);
    }
    return failedToConnect(reason);
  }
  if (!sendAll(connection.fd(), request, withinTimeout(), cancellation)) {
    if (cancellation.cancelled()) return reportCancelled();
    return failedToConnect("could not send the request");
  }

  // The response head, within one time-out; what follows it is the start of the body.
  char* buffer = receiveBuffer_.get();
  size_t held = 0;
  size_t headEnd = std::string_view::npos;
  // The whole head must arrive within a single time-out, however many reads it takes.
  const Clock::time_point headLimit = withinTimeout();
  while (headEnd == std::string_view::npos) {
    if (held >= kMaxResponseHeadSize) return failedToConnect("the response head is too long");
    const ssize_t count =
        receiveWithin(connection.fd(), buffer + held, kMaxResponseHeadSize - held, headLimit, cancellation);
    if (count == kReceiveCancelled) return reportCancelled();
    if (count == kReceiveTimedOut) {
      VXLog("ERROR:No response from http server at host:%s:%s within %d ms.", host_.c_str(), portText_.c_str(),
            timeoutMilliseconds);
      return failedToConnect("no response head");
    }
    if (count <= 0) return failedToConnect(count == 0 ? "the connection closed before the response head" : std::strerror(errno));
    // Searching from three bytes back finds a "\r\n\r\n" that is split across reads. If the last
    // read ended "\r\n\r" at held 10, the search starts at 7.
    const size_t searchFrom = held >= 3 ? held - 3 : 0;
    held += static_cast<size_t>(count);
    const std::string_view text(buffer, held);
    const size_t blank = text.find("\r\n\r\n", searchFrom);
    if (blank != std::string_view::npos) headEnd = blank + 4;
  }
  ResponseHead head;
  if (!parseResponseHead(std::string_view(buffer, headEnd), head)) return failedToConnect("invalid response head");
  if (head.status != 200) {
    VXLog("Failed to download file, got response:%d %s", head.status, head.statusText.c_str());
    return false;
  }
  if (!head.transferEncoding.empty()) {
    VXLog("ERROR:The download of %s came with Transfer-Encoding \"%s\", which this HTTP/1.0 client does not read.",
          remotePath.c_str(), head.transferEncoding.c_str());
    return false;
  }
  if (!head.contentLengthValid) {
    VXLog("ERROR:The download of %s came with an invalid Content-Length.", remotePath.c_str());
    return false;
  }
  // A missing Content-Length (-1) passes this check; take then limits the body as it arrives.
  const long long expectedLength = head.contentLength;  // -1 without Content-Length
  if (expectedLength > maxBodyBytes) {
    VXLog("ERROR:The download of %s announces %lld bytes, more than the %lld a download may have.",
          remotePath.c_str(), expectedLength, static_cast<long long>(maxBodyBytes));
    return false;
  }

  const std::string temporaryPath = localPath + ".tmp";
  // "wb" truncates any temporary file left from an earlier attempt.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporaryPath.c_str(), "wb"));
  if (!file) {
    VXLog("Failed to download file, file save location not found:%s", localPath.c_str());
    return false;
  }

  // The body: the bytes that came with the head, then one read at a time until it is whole.
  long long received = 0;
  // Writes the first `count` bytes of the buffer. The limit is checked before writing, so the file
  // never grows beyond maxBodyBytes.
  auto take = [&](size_t count) {
    if (received + static_cast<long long>(count) > maxBodyBytes) {
      VXLog("ERROR:The download of %s is larger than the %lld bytes a download may have; giving up.",
            remotePath.c_str(), static_cast<long long>(maxBodyBytes));
      return false;
    }
    VXLog("receieved %d bytes", static_cast<int>(count));
    if (std::fwrite(buffer, 1, count, file.get()) != count) {
      VXLog("ERROR:Failed to write the download to %s: %s", temporaryPath.c_str(), std::strerror(errno));
      return false;
    }
    received += static_cast<long long>(count);
    return true;
  };
  // Bytes past a Content-Length are not part of the body.
  size_t early = held - headEnd;
  if (expectedLength >= 0) early = static_cast<size_t>(std::min<long long>(static_cast<long long>(early), expectedLength));
  std::memmove(buffer, buffer + headEnd, early);
  bool failed = early > 0 && !take(early);
  // Without a length, received never equals -1, so only the server closing the connection, a
  // failure or the deadline ends the loop.
  while (!failed && received != expectedLength) {
    if (Clock::now() >= deadline) {
      VXLog("ERROR:The download of %s took longer than %lld ms; giving up.", remotePath.c_str(),
            static_cast<long long>(deadlineMilliseconds));
      failed = true;
      break;
    }
    size_t room = kReceiveBufferSize;
    // With a known length, a read never asks for more than the bytes still owed.
    if (expectedLength >= 0) room = static_cast<size_t>(std::min<long long>(static_cast<long long>(room), expectedLength - received));
    const ssize_t count = receiveWithin(connection.fd(), buffer, room, withinTimeout(), cancellation);
    if (count == kReceiveCancelled) {
      reportCancelled();
      failed = true;
      break;
    }
    if (count == 0) {
      // The server closed the connection in order: without a length that ends the body.
      if (expectedLength >= 0) {
        VXLog("ERROR:The download of %s ended after %lld of %lld bytes.", remotePath.c_str(), received,
              expectedLength);
        failed = true;
      }
      break;
    }
    if (count == kReceiveTimedOut) {
      // If the deadline has not been reached, the per-step time-out ran out and the download is
      // stalled. Otherwise the limit was the deadline itself.
      if (Clock::now() < deadline) {
        VXLog("ERROR:The download of %s received nothing for %d ms; giving up.", remotePath.c_str(),
              timeoutMilliseconds);
        failed = true;
        break;
      }
      continue;  // the deadline's line comes at the top
    }
    if (count < 0) {
      VXLog("ERROR:The download of %s broke off after %lld bytes: %s", remotePath.c_str(), received,
            std::strerror(errno));
      failed = true;
      break;
    }
    failed = !take(static_cast<size_t>(count));
  }
  // The socket is closed before the file is finished, since no more bytes are needed.
  connection.reset();

  // release() hands the file out, so the deleter does not close it a second time.
  if (std::fclose(file.release()) != 0 && !failed) {
    VXLog("ERROR:Failed to write the download to %s: %s", temporaryPath.c_str(), std::strerror(errno));
    failed = true;
  }
  // localPath is touched only after the body was complete and the file closed without error.
  if (!failed && !platform::renamePath(temporaryPath, localPath)) {
    VXLog("ERROR:Failed to move the download %s onto %s: %s", temporaryPath.c_str(), localPath.c_str(),
          std::strerror(errno));
    failed = true;
  }
  // Any failure after the temporary file was opened removes it.
  if (failed) removeFile(temporaryPath);
  return !failed;
}
