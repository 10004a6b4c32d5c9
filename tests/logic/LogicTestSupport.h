#pragma once
// Real peers on loopback for the logic thread's network tests: an ENet server host serviced on a
// thread of its own, a civetweb server with a folder and a few misbehaving handlers, and an owner
// of the network client that records what it is handed.

#include <civetweb.h>
#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadSafeQueue.h"
#include "logic/LogicMessages.h"
#include "logic/NetworkClient.h"

namespace logic_test {

// Stands in for the logic object: copies every server message and keeps the output queue.
class RecordingOwner : public NetworkClientOwner {
 public:
  struct Message {
    uint8_t type = 0;
    bool hadBlock = false;  // the record pointed at bytes
    std::string body;
  };

  ~RecordingOwner() override;
  void handleServerData(const ServerData& message) override;
  ThreadSafeQueue<LogicThreadMessage>& logicOutputQueue() override { return output_; }

  const std::vector<Message>& messages() const { return messages_; }
  // Takes every posted output message, as the main thread would: type and payload byte.
  std::vector<std::pair<uint8_t, uint8_t>> takeOutput();

 private:
  std::vector<Message> messages_;
  ThreadSafeQueue<LogicThreadMessage> output_;
};

// Calls serviceEvents until `done` holds or `seconds` pass; true when it held.
bool serviceUntil(NetworkClient& client, const std::function<bool()>& done, double seconds = 5.0);

// An ENet server host on 127.0.0.1 at a port the system picks, with the range coder, serviced on
// its own thread. Every use of the host happens on that thread; the test asks for work through
// `run` and reads what arrived through the accessors.
class EnetTestServer {
 public:
  EnetTestServer();
  ~EnetTestServer();

  uint16_t port() const { return port_; }

  // Runs `action` on the server thread with the host and the connected client (null when none)
  // and waits for it.
  void run(const std::function<void(ENetHost*, ENetPeer*)>& action);
  // A reliable packet on channel 0 to the connected client. ENet's range coder cannot compress a
  // datagram that holds an empty packet (a resend included), so sending one turns the server's
  // compression off for good.
  void sendToClient(const std::string& bytes);
  void disconnectClient();
  // While silent the host is not serviced: nothing is acknowledged or answered. Returns once the
  // server thread has taken the change (no service call is under way any more).
  void setSilent(bool silent);

  // Waits until the client has acknowledged every reliable packet sent to it (it received them);
  // false after `seconds`.
  bool waitUntilDelivered(double seconds = 5.0);
  // Waits until `condition` holds; false after `seconds`.
  bool waitFor(const std::function<bool()>& condition, double seconds = 5.0);

  std::vector<std::string> packets();
  // The packets that arrived since the last call (each packet once), for a peer that acts on them.
  std::vector<std::string> takePackets();
  int connects();
  int disconnects();

 private:
  void loop();

  ENetHost* host_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> pending_;
  ENetPeer* client_ = nullptr;  // server thread only
  std::vector<std::string> packets_;
  size_t taken_ = 0;  // packets_ handed out by takePackets
  int connects_ = 0;
  int disconnects_ = 0;
};

// A civetweb server on 127.0.0.1 at a port the system picks, serving `root` as files, with
// handlers below "/test/":
//   "empty"    200 with an empty body
//   "big"      200 with bigBody() (3 MiB)
//   "nolength" 200 with "no length given" and no Content-Length; the body ends with the connection
//   "cutoff"   200 announcing 1000 bytes, sending 10 and closing
//   "silent"   accepts and never answers
//   "stall"    200 announcing 100 bytes, sending 10 and falling silent
//   "echo"     200 with the request as civetweb read it: "<method> <decoded target> HTTP/<version>"
//              and one "<name>: <value>" line per header
// The silent handlers hold their connection for 5 s, or until the server stops.
class HttpTestServer {
 public:
  explicit HttpTestServer(const std::string& root);
  ~HttpTestServer();

  std::string portText() const { return std::to_string(port_); }
  // Requests that reached the server, files and handlers alike.
  int requestCount() const { return requests_; }
  static const std::string& bigBody();

 private:
  static int countRequest(mg_connection* connection);
  static int handle(mg_connection* connection, void* server);
  void waitForRelease();

  mg_context* context_ = nullptr;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable releaseSignal_;
  bool released_ = false;
};

// While it lives, connects to a loopback port every 10 ms. civetweb's listener looks at its stop
// flag only between polls of up to two seconds; stopping a civetweb server under a waker takes
// milliseconds instead.
class ListenerWaker {
 public:
  explicit ListenerWaker(int port);
  ~ListenerWaker();

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses connections (bound, never listening), held while it lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::string portText() const { return std::to_string(port_); }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 whose listen queue is full, so a further connect waits without answer.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  std::string portText() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A TCP server on 127.0.0.1 that answers what no proper HTTP server sends: for each connection,
// on a thread of its own, it reads the request head and runs `answer` with the connection's
// socket, then closes it (in order, or with a reset when the answer asked for one).
class RawHttpServer {
 public:
  using Answer = std::function<void(int socket)>;
  explicit RawHttpServer(Answer answer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string portText() const { return std::to_string(port_); }
  // For answers: sends all of `bytes` (false once the client has gone), and makes the close that
  // follows the answer a reset (SO_LINGER with a time of 0).
  static bool sendBytes(int socket, const std::string& bytes);
  static void resetOnClose(int socket);
  // For answers: holds the connection open for at most `limit`, sending one byte "x" every
  // `byteInterval` (none when it is 0), and returns as soon as the client has gone.
  static void holdOpen(int socket, std::chrono::milliseconds limit,
                       std::chrono::milliseconds byteInterval = std::chrono::milliseconds(0));

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// Initial world data of a remote test world: a fresh world identifier, seed "b", type map 3, no
// mods, the file server at `fileServerPort`.
InitialWorldData remoteWorldData(const std::string& fileServerPort = "");
// The bytes of one server message as a network packet: the type byte, then the body.
std::string packet(uint8_t type, const std::string& body);

}  // namespace logic_test
