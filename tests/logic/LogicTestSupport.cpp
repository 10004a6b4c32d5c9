/*
 * Implements real loopback peers for the logic thread's network tests. RecordingOwner copies each
 * server message it is handed and drains the output queue, freeing the byte attached to a
 * disconnect message. EnetTestServer services an ENet host on its own thread. Tests hand it
 * closures through run, which the thread executes between service calls while the caller blocks on
 * a condition variable. Received packets and connect counts are kept under the same mutex.
 * HttpTestServer wraps civetweb with handlers that send short, unended or no answers, while
 * RefusingPort, UnansweredPort and RawHttpServer use raw sockets that refuse, never answer, or
 * answer with whatever bytes a test writes.
 */
#include "logic/LogicTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "server/ServerTestSupport.h"

namespace logic_test {

// ---- RecordingOwner ----------------------------------------------------------------------------

RecordingOwner::~RecordingOwner() { takeOutput(); }

void RecordingOwner::handleServerData(const ServerData& message) {
  Message copy;
  copy.type = message.type;
  // hadBlock depends only on whether the data pointer was null, not on size, so tests can tell an
  // empty body with a block from one without.
  copy.hadBlock = message.data != nullptr;
  // The bytes are copied so the record stays valid after this call returns; size counts every
  // byte, embedded zeros included.
  copy.body.assign(reinterpret_cast<const char*>(message.data), static_cast<size_t>(message.size));
  messages_.push_back(std::move(copy));
}

// Pops until the queue reports empty and pairs each type with a payload byte, which is 0 unless
// the message is a disconnect carrying a payload; the destructor calls this too, so payloads still
// queued are freed.
std::vector<std::pair<uint8_t, uint8_t>> RecordingOwner::takeOutput() {
  std::vector<std::pair<uint8_t, uint8_t>> taken;
  while (!output_.empty()) {
    LogicThreadMessage message;
    output_.pop(message);
    uint8_t byte = 0;
    if (message.type == LOGIC_OUTPUT_DISCONNECTED && message.payload) {
      // A disconnect payload is a heap uint8_t that is read and then deleted here, so each payload
      // is freed exactly once.
      byte = *static_cast<uint8_t*>(message.payload);
      delete static_cast<uint8_t*>(message.payload);
    }
    taken.emplace_back(message.type, byte);
  }
  return taken;
}

// Drives the client itself, servicing it and then sleeping 1 ms between checks of done.
bool serviceUntil(NetworkClient& client, const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    client.serviceEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline, so a condition that became true during the final service
  // still counts.
  return done();
}

// ---- EnetTestServer ----------------------------------------------------------------------------

EnetTestServer::EnetTestServer() {
  if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  // Port 0 lets the system choose a free port, which is read back from the host after creation.
  address.port = 0;
  // Up to 4 peers and 255 channels, with 0 for both bandwidth limits, which ENet treats as
  // unlimited.
  host_ = enet_host_create(&address, 4, 255, 0, 0);
  if (!host_) throw std::runtime_error("no ENet server host");
  enet_host_compress_with_range_coder(host_);
  port_ = host_->address.port;
  if (port_ == 0) throw std::runtime_error("the ENet server host has no port");
  // The service thread starts last, after every member it reads has been set.
  thread_ = std::thread([this] { loop(); });
}

EnetTestServer::~EnetTestServer() {
  // The loop notices stop_ within one 2 ms service wait, after any pending work; the join must
  // come before the host is destroyed because the thread uses it.
  stop_ = true;
  thread_.join();
  enet_host_destroy(host_);
  enet_deinitialize();
}

void EnetTestServer::loop() {
  while (!stop_) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      // Closures are swapped out under the lock and run without it, because each closure from run
      // locks mutex_ itself to set its done flag; running them under the lock would deadlock.
      work.swap(pending_);
    }
    for (auto& item : work) item();
    // While silent the host is not serviced, but pending work still runs, which lets setSilent's
    // empty closure confirm the switch.
    if (silent_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ENetEvent event{};
    // Waits up to 2 ms for one event; zero means none and a negative value an error, and either
    // way the loop returns to pending work.
    if (enet_host_service(host_, &event, 2) <= 0) continue;
    std::lock_guard lock(mutex_);
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        // A later connection replaces the remembered peer; only one client is tracked.
        client_ = event.peer;
        ++connects_;
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        // Cleared only when the disconnecting peer is the tracked one, so an older peer's
        // disconnect leaves the current client in place.
        if (client_ == event.peer) client_ = nullptr;
        ++disconnects_;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        // The data is copied, zeros included, before the packet is destroyed.
        packets_.emplace_back(reinterpret_cast<const char*>(event.packet->data),
                              event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
    changed_.notify_all();
  }
}

// action and done live on the caller's stack, which is why run blocks until the flag is set;
// calling run from the service thread itself would never return.
void EnetTestServer::run(const std::function<void(ENetHost*, ENetPeer*)>& action) {
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back([&] {
      action(host_, client_);
      // done is set under mutex_ so the waiter cannot miss the notification between checking the
      // flag and sleeping.
      std::lock_guard doneLock(mutex_);
      done = true;
      changed_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done; });
}

void EnetTestServer::sendToClient(const std::string& bytes) {
  run([&](ENetHost* host, ENetPeer* client) {
    if (!client) return;
    // An empty string passes a null data pointer with size 0.
    ENetPacket* packet = enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                            ENET_PACKET_FLAG_RELIABLE);
    // The packet stays queued for resends until it is acknowledged, so compression stays off
    // for the rest of this server's life.
    if (bytes.empty()) enet_host_compress(host, nullptr);
    // On failure the packet was not queued and is destroyed here; on success ENet owns it.
    if (enet_peer_send(client, 0, packet) != 0) enet_packet_destroy(packet);
  });
}

void EnetTestServer::setSilent(bool silent) {
  // The flag is set first; closures run only at the top of the loop, so when the empty one has
  // run, any service call begun before the change has finished.
  silent_ = silent;
  run([](ENetHost*, ENetPeer*) {});
}

void EnetTestServer::disconnectClient() {
  run([](ENetHost*, ENetPeer* client) {
    // A graceful request: the disconnect event, and the disconnects_ count, come in a later
    // service.
    if (client) enet_peer_disconnect(client, 0);
  });
}

// Checks the condition at once and then every millisecond; unlike serviceUntil it drives nothing,
// since the server thread services on its own.
bool EnetTestServer::waitFor(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool EnetTestServer::waitUntilDelivered(double seconds) {
  std::atomic<bool> delivered{false};
  return waitFor(
      [&] {
        // Each check runs on the server thread, where the peer's command lists are used. It is
        // true only when a client is connected and both its outgoing queue and its list of
        // unacknowledged reliable commands are empty; with no client it stays false until the
        // timeout.
        run([&](ENetHost*, ENetPeer* client) {
          delivered = client && enet_list_empty(&client->outgoingCommands) &&
                      enet_list_empty(&client->sentReliableCommands);
        });
        return delivered.load();
      },
      seconds);
}

std::vector<std::string> EnetTestServer::packets() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without holding the lock.
  return packets_;
}

std::vector<std::string> EnetTestServer::takePackets() {
  std::lock_guard lock(mutex_);
  // Example: with 5 packets stored and taken_ at 3, packets 3 and 4 are returned and taken_
  // becomes 5; packets_ keeps everything for packets().
  std::vector<std::string> fresh(packets_.begin() + static_cast<std::ptrdiff_t>(taken_), packets_.end());
  taken_ = packets_.size();
  return fresh;
}

int EnetTestServer::connects() {
  std::lock_guard lock(mutex_);
  return connects_;
}

int EnetTestServer::disconnects() {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

// ---- HttpTestServer ----------------------------------------------------------------------------

namespace {

void sendBody(mg_connection* connection, const std::string& body) {
  // An explicit Content-Length tells the client where the body ends.
  mg_printf(connection, "HTTP/1.0 200 OK\r\nContent-Length: %zu\r\n\r\n", body.size());
  if (!body.empty()) mg_write(connection, body.data(), body.size());
}

}  // namespace

const std::string& HttpTestServer::bigBody() {
  // Built once on first use as a function-local static and shared by the handler and by tests that
  // compare against it.
  static const std::string body = [] {
    std::string bytes(3 * 1048576, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
      // A linear congruential generator seeded with 12345 fills the 3 MiB, keeping the top 8 bits
      // of each 32-bit state, so the body is the same in every run.
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }();
  return body;
}

HttpTestServer::HttpTestServer(const std::string& root) {
  mg_init_library(0);
  // Name and value pairs ended by nullptr; 8 worker threads let silent handlers hold connections
  // while other requests are still served.
  const char* options[] = {"document_root", root.c_str(), "listening_ports", "127.0.0.1:0",
                           "num_threads", "8", "enable_directory_listing", "no", nullptr};
  mg_callbacks callbacks{};
  // begin_request sees every request before dispatch, files included, and returns 0 so civetweb
  // goes on to handle it.
  callbacks.begin_request = &HttpTestServer::countRequest;
  context_ = mg_start(&callbacks, this, options);
  if (!context_) throw std::runtime_error("civetweb did not start");
  // Requests under /test go to handle, with this as its data pointer.
  mg_set_request_handler(context_, "/test", &HttpTestServer::handle, this);
  mg_server_port ports[1];
  if (mg_get_server_ports(context_, 1, ports) < 1) throw std::runtime_error("no civetweb port");
  port_ = ports[0].port;
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    // released_ is set and signalled before mg_stop, so silent and stall handlers stop waiting
    // instead of holding their connection for up to 5 s.
    released_ = true;
  }
  releaseSignal_.notify_all();
  {
    // The waker lives only for the mg_stop call.
    ListenerWaker waker(port_);
    mg_stop(context_);
  }
  mg_exit_library();
}

int HttpTestServer::countRequest(mg_connection* connection) {
  // requests_ is atomic because civetweb calls this from its worker threads.
  static_cast<HttpTestServer*>(mg_get_request_info(connection)->user_data)->requests_++;
  return 0;  // civetweb goes on to handle the request
}

void HttpTestServer::waitForRelease() {
  std::unique_lock lock(mutex_);
  // Returns once released_ is set or after 5 s; the predicate filters spurious wakeups.
  releaseSignal_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
}

int HttpTestServer::handle(mg_connection* connection, void* data) {
  auto* server = static_cast<HttpTestServer*>(data);
  const mg_request_info* request = mg_get_request_info(connection);
  // local_uri can be null; the empty target then falls through to 404.
  const std::string target = request->local_uri ? request->local_uri : "";
  // Strips the 6-character "/test/" prefix, so "/test/big" gives "big"; any other target yields an
  // empty name.
  const std::string name = target.rfind("/test/", 0) == 0 ? target.substr(6) : std::string();
  if (name == "empty") {
    sendBody(connection, "");
  } else if (name == "big") {
    sendBody(connection, bigBody());
  } else if (name == "nolength") {
    mg_printf(connection, "HTTP/1.0 200 OK\r\n\r\nno length given");
  } else if (name == "cutoff") {
    // Announces 1000 bytes but sends 10; the connection closes when the handler returns.
    mg_printf(connection, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  } else if (name == "silent") {
    // Sends nothing and holds the worker until release or 5 s.
    server->waitForRelease();
  } else if (name == "stall") {
    mg_printf(connection, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    server->waitForRelease();
  } else if (name.rfind("echo", 0) == 0) {
    // Built from civetweb's parsed fields, so the echo shows what civetweb decoded rather than the
    // raw bytes.
    std::string head = std::string(request->request_method) + " " + request->request_uri +
                       " HTTP/" + request->http_version + "\n";
    for (int i = 0; i < request->num_headers; ++i)
      head += std::string(request->http_headers[i].name) + ": " + request->http_headers[i].value +
              "\n";
    sendBody(connection, head);
  } else {
    mg_send_http_error(connection, 404, "%s", "no such test handler");
    // The returned status marks the request as handled.
    return 404;
  }
  return 200;
}

// ---- Ports that do not answer ------------------------------------------------------------------

namespace {

int boundLoopbackSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no loopback socket");
  // sin_port is in network byte order.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// stopped_ is declared before thread_, so it holds false before the thread reads it. Each round
// opens a fresh socket, connects, closes it and sleeps 10 ms; connect results are ignored, since
// only waking the listener matters.
ListenerWaker::ListenerWaker(int port)
    : thread_([this, port] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        while (!stopped_) {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
          close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

ListenerWaker::~ListenerWaker() {
  // The flag comes first; the thread ends after at most one more connect and sleep.
  stopped_ = true;
  thread_.join();
}

// Bound but never listening, so connects to the port are refused, and holding the socket keeps the
// port from going to another socket.
RefusingPort::RefusingPort() { socket_ = boundLoopbackSocket(port_); }
RefusingPort::~RefusingPort() { close(socket_); }

UnansweredPort::UnansweredPort() {
  listener_ = boundLoopbackSocket(port_);
  // Backlog 0 asks for the smallest accept queue the system allows.
  if (listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  // Connect until one is left waiting: from then on the queue is full and the system drops
  // further connection requests.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once; stored before connecting so the destructor closes
    // it either way.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(filler);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd ready{filler, POLLOUT, 0};
    // Writable within 200 ms means the handshake completed; a timeout (0) means this attempt is
    // left waiting. If all 16 complete, the constructor throws.
    if (poll(&ready, 1, 200) == 0) return;
  }
  throw std::runtime_error("the listen queue never filled");
}

UnansweredPort::~UnansweredPort() {
  for (int filler : fillers_) close(filler);
  close(listener_);
}

// Backlog 4; serve answers one connection at a time on its own thread.
RawHttpServer::RawHttpServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = boundLoopbackSocket(port_);
  if (listen(listener_, 4) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // serve checks stopped_ between 20 ms polls and after each answer, so the join waits for any
  // answer in progress.
  stopped_ = true;
  thread_.join();
  close(listener_);
}

bool RawHttpServer::sendBytes(int socket, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of SIGPIPE, and 0 or less returns false.
    const ssize_t count = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

void RawHttpServer::resetOnClose(int socket) {
  // On 1 with a linger time of 0: close then discards unsent data and resets the connection.
  const linger immediately{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
}

void RawHttpServer::holdOpen(int socket, std::chrono::milliseconds limit, std::chrono::milliseconds byteInterval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // With no byte interval, the wait still wakes every 20 ms to check the deadline.
  const auto slice = byteInterval.count() > 0 ? byteInterval : std::chrono::milliseconds(20);
  for (;;) {
    // Example: limit 100 ms and interval 30 ms give three 30 ms waits, each followed by an "x",
    // then a 10 ms wait with no byte, since the deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The client has gone once its end reads as closed (or broken).
    pollfd readable{socket, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(std::min(left, slice).count())) > 0) {
      char byte;
      // Reads one byte without blocking; 0 (an orderly close) or an error ends the hold, while
      // data the client sent is discarded and the hold goes on.
      if (recv(socket, &byte, 1, MSG_DONTWAIT) <= 0) return;
    }
    // Sends only while time is left; a failed send means the client has gone.
    if (byteInterval.count() > 0 && std::chrono::steady_clock::now() < end && !sendBytes(socket, "x")) return;
  }
}

void RawHttpServer::serve() {
  while (!stopped_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 20) <= 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, giving up after 2 s of silence or when the
    // peer closes; the head is never parsed, and answer_ runs either way.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 2000) <= 0) break;
      const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      head.append(buffer, static_cast<size_t>(count));
    }
    answer_(connection);
    // If answer_ called resetOnClose, this close sends a reset.
    close(connection);
  }
}

// ---- Server messages ----------------------------------------------------------------------------

InitialWorldData remoteWorldData(const std::string& fileServerPort) {
  InitialWorldData data;
  data.worldTime = 10.0;
  data.speedMultiplier = 1.0;
  data.speedMultiplierIndex = 1;
  data.sunRotationSpeed = 0.25;
  data.yearSpeed = 0.125;
  data.terrainLevelReduction = 1;
  data.typeMapIndex = 3;
  data.worldName = "Remote";
  data.worldID = server_test::freshWorldID();
  data.fileServerPort = fileServerPort;
  data.seed = "b";
  return data;
}

// Example: packet(1, "ab") gives three bytes, 0x01, 'a' and 'b'.
std::string packet(uint8_t type, const std::string& body) { return std::string(1, static_cast<char>(type)) + body; }

}  // namespace logic_test
