#pragma once
// The client of a remote world's HTTP file server: one blocking HTTP/1.0 GET per file.
//
// The logic object makes one when it learns the server's HTTP port and uses it on the logic thread
// only, one download at a time, so it holds no lock. Each download streams the body through the
// one 1 MiB receive buffer into "<local path>.tmp", which is renamed onto the local path only once
// the whole body has arrived; after any failure the ".tmp" is gone and a file already at the local
// path is as it was.
//
// The request is exactly "GET /<remote path> HTTP/1.0\r\n \r\n\r\n" with the remote path
// percent-encoded, so no remote path can change the request line or add a header. It speaks
// HTTP/1.0 over a plain socket of its own, because only the socket tells a body that ended with the
// connection (an orderly close: complete) from one cut off by a reset (a failure):
// - a body is whole when it reaches its Content-Length, or, without one, when the server closes
//   the connection in order; a reset, a read error or an early close fails the download;
// - a response with "Transfer-Encoding" is refused (an HTTP/1.0 server sends none), as is a
//   Content-Length that is not a plain decimal number;
// - a body longer than `maxBodyBytes` is refused (a Content-Length above it before any byte is
//   written);
// - connecting, the response head and every read give up after `timeoutMilliseconds` without
//   progress, and the whole download after `deadlineMilliseconds`;
// - a cancelled download gives up at once, whatever it waits for (see DownloadCancellation).
//
// Threads: download runs on one thread at a time; cancel (and the shared DownloadCancellation's
// cancel) may come from any thread at any time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The path percent-encoded segment by segment: "/" stays, as do A-Z, a-z, 0-9, "-", ".", "_"
// and "~"; every other byte becomes "%XX" (upper-case hexadecimal).
std::string percentEncodeURLPath(const std::string& path);

// A cancellation that downloads share with the thread that may have to stop them (the logic
// object's destructor, on the main thread). cancel() may be called from any thread, any number of
// times: it wakes every download that waits on the network, and from then on every download of
// the downloaders holding it fails at once ("The download of <path> was cancelled.").
class DownloadCancellation {
 public:
  DownloadCancellation();
  ~DownloadCancellation();
  DownloadCancellation(const DownloadCancellation&) = delete;
  DownloadCancellation& operator=(const DownloadCancellation&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled (and for good), for a poll beside the socket.
  int wakeDescriptor() const { return wakeRead_; }

 private:
  std::atomic<bool> cancelled_{false};
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

class FileDownloader {
 public:
  static constexpr size_t kReceiveBufferSize = 1048576;
  // A response head longer than this is refused.
  static constexpr size_t kMaxResponseHeadSize = 65536;

  // Keeps the server's host text and HTTP port text and allocates the receive buffer. Its downloads
  // stop when `cancellation` is cancelled (a cancellation of its own when none is given).
  FileDownloader(std::string host, std::string portText,
                 std::shared_ptr<DownloadCancellation> cancellation = nullptr);
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Fetches "/" + `remotePath` into `localPath`, which must lie below the save folder and hold no
  // "." or ".." component (else an "ERROR:" line and false, with nothing opened). True only when
  // the server answered 200 and the whole body is in place at `localPath`; every failure is logged.
  bool download(const std::string& remotePath, const std::string& localPath);
  // Any thread: stops the download under way (it returns false within moments, leaving no
  // ".tmp") and every later one.
  void cancel() { cancellation_->cancel(); }
  bool cancelled() const { return cancellation_->cancelled(); }

  // The longest wait for the connection, for the response head and for each body read.
  int timeoutMilliseconds = 30000;
  // The longest a whole download may take, however steadily its bytes come.
  int64_t deadlineMilliseconds = 30 * 60 * 1000;
  // The largest body taken: the server's files (mod archives, the terrain cache, the type map)
  // are far smaller.
  int64_t maxBodyBytes = 256ll * 1024 * 1024;

 private:
  std::string host_;
  std::string portText_;
  std::unique_ptr<char[]> receiveBuffer_;
  std::shared_ptr<DownloadCancellation> cancellation_;
};
