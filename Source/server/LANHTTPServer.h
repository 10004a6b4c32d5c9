#pragma once
// The local-network file server of an open world: civetweb serving the world's "http/public/"
// folder (the mods' archives, the pre-generation cache and the type map), so that a joining client
// can fetch what it lacks.
//
// The Server creates it on the internal-server thread when it opens the world to the local network
// and deletes it there when it closes it. While it runs, civetweb's master and worker threads
// serve requests; they only read files below the document root and log (logMessage), and touch
// nothing of the Server. Only GET requests for regular files inside the document root are served
// (symbolic links are followed only to regular files inside it); no script (CGI, SSI) is run and no
// folder is listed. Anything else is answered with 404, or 405 for another method.

#include <string>

struct mg_connection;
struct mg_context;
class Server;

class LANHTTPServer {
 public:
  static constexpr const char* kDefaultPort = "16168";

  // Starts serving `documentRoot` on `port` ("16168" when empty), civetweb's error log in
  // `webFolder` as "error.log". A failure to start logs
  // "ERROR:Failed to start http server on port:%s"; isRunning() then gives false.
  LANHTTPServer(Server* server, const std::string& documentRoot, const std::string& webFolder,
                const std::string& port);
  // Stops civetweb and waits for its threads.
  ~LANHTTPServer();
  LANHTTPServer(const LANHTTPServer&) = delete;
  LANHTTPServer& operator=(const LANHTTPServer&) = delete;

  bool isRunning() const { return context != nullptr; }
  // The first port civetweb listens on (the one it chose for port "0"), or 0 when none.
  int listeningPort() const;

  // civetweb's log_message callback (any civetweb thread): "HTTP:%s", and civetweb writes nothing
  // further.
  static int logMessage(const mg_connection* connection, const char* message);

  std::string documentRoot;
  std::string port;
  Server* server;
  mg_context* context = nullptr;

 private:
  // civetweb's begin_request callback: answers every request itself.
  static int beginRequest(mg_connection* connection);
};

// The path of the regular file that `uriPath` (decoded, below the root) names inside `root`, with
// symbolic links resolved; false when there is no such file inside the root.
bool publicFileForRequestPath(const std::string& root, const std::string& uriPath, std::string& filePath);
