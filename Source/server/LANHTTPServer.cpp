/*
 * Serves the files of one folder to the local network through civetweb, with beginRequest
 * answering every request itself. publicFileForRequestPath resolves a request path against the
 * document root and accepts only regular files that resolve inside it. beginRequest reads that
 * root back from civetweb's options, so the static callback needs no instance. The constructor
 * initialises the library before starting the server, and the destructor stops the server before
 * releasing the library.
 */
#include "server/LANHTTPServer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <civetweb.h>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace {

// realpath resolves ".", ".." and symbolic links and fails when the path does not exist, so every
// path accepted later names something real.
bool canonicalPath(const std::string& path, std::string& resolved) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  resolved = buffer;
  return true;
}

}  // namespace

bool publicFileForRequestPath(const std::string& root, const std::string& uriPath, std::string& filePath) {
  std::string canonicalRoot;
  if (!canonicalPath(root, canonicalRoot)) return false;
  // An embedded NUL would cut the path short once it is passed on as a C string.
  if (uriPath.find('\0') != std::string::npos) return false;
  std::string candidate;
  if (!canonicalPath(canonicalRoot + "/" + uriPath, candidate)) return false;
  // The prefix includes the trailing slash, so "/w/public2/x" is not inside "/w/public", and the
  // root itself (uriPath "/") is refused. For example, root "/w/public" with "/../secret" resolves
  // to "/w/secret" and fails here.
  if (candidate.compare(0, canonicalRoot.size() + 1, canonicalRoot + "/") != 0) return false;
  struct stat info;
  if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  filePath = candidate;
  return true;
}

LANHTTPServer::LANHTTPServer(Server* server_, const std::string& documentRoot_, const std::string& webFolder,
                             const std::string& port_)
    : documentRoot(documentRoot_), port(port_.empty() ? kDefaultPort : port_), server(server_) {
  // The library is initialised before mg_start; the destructor pairs this with mg_exit_library.
  mg_init_library(0);

  mg_callbacks callbacks;
  // Zeroed so that every callback not set below is null.
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.log_message = &LANHTTPServer::logMessage;
  callbacks.begin_request = &LANHTTPServer::beginRequest;

  createDirectoriesIfNeededForDirPath(webFolder);
  const std::string errorLogPath = pathByAppendingPathComponent(webFolder, "error.log");
  const char* options[] = {
      "document_root", documentRoot.c_str(),
      "listening_ports", port.c_str(),
      "request_timeout_ms", "10000",
      "error_log_file", errorLogPath.c_str(),
      "enable_auth_domain_check", "no",
      "enable_keep_alive", "yes",
      "keep_alive_timeout_ms", "500",
      // Files only: no scripts, no listings (begin_request already answers every request).
      "enable_directory_listing", "no",
      "cgi_pattern", "",
      "ssi_pattern", "",
      "index_files", "",
      nullptr,
  };
  // On failure context stays null, which isRunning and listeningPort report.
  context = mg_start(&callbacks, nullptr, options);
  if (!context) VXLog("ERROR:Failed to start http server on port:%s", port.c_str());
}

LANHTTPServer::~LANHTTPServer() {
  if (context) mg_stop(context);
  mg_exit_library();
}

int LANHTTPServer::listeningPort() const {
  if (!context) return 0;
  mg_server_port ports[4];
  // Up to four listening ports are read, and only the first is reported.
  int count = mg_get_server_ports(context, 4, ports);
  return count > 0 ? ports[0].port : 0;
}

int LANHTTPServer::logMessage(const mg_connection* /*connection*/, const char* message) {
  VXLog("HTTP:%s", message);
  // A nonzero return tells civetweb the message was handled.
  return 1;
}

int LANHTTPServer::beginRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (std::strcmp(request->request_method, "GET") != 0) {
    mg_send_http_error(connection, 405, "%s", "Method Not Allowed");
    // Each nonzero return marks the request as answered, so civetweb adds no handling of its own.
    return 405;
  }
  const char* root = mg_get_option(mg_get_context(connection), "document_root");
  std::string filePath;
  if (!root || !request->local_uri || !publicFileForRequestPath(root, request->local_uri, filePath)) {
    mg_send_http_error(connection, 404, "%s", "Not Found");
    return 404;
  }
  mg_send_file(connection, filePath.c_str());
  return 200;
}
