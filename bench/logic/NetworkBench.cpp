// The logic thread's network clients against the raw libraries doing the same work, measured in
// alternation within one benchmark so that the load of the machine falls on both alike:
// - 10,000 server messages of 1 KiB (type byte and 1023 body bytes) received through
//   NetworkClient::serviceEvents into a handler that copies each body, beside a raw ENet client
//   host (same settings) whose loop copies the same bodies; both connected to one ENet server host
//   on loopback, serviced on its own thread, that sends the burst when asked;
// - a 64 MiB file from civetweb's file server on loopback through FileDownloader::download,
//   beside mg_download and an mg_read loop writing the same file.
// Each benchmark reports the median milliseconds of either side ("rawMs", "engineMs") and their
// ratio ("xRawEnet", "xRawCivetweb").
#include <benchmark/benchmark.h>

#include <civetweb.h>
#include <enet/enet.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL_log.h>

#include "LogicBenchSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "logic/FileDownloader.h"
#include "logic/NetworkClient.h"

namespace {

using logic_bench::quietPlatformLog;
using logic_bench::runPairs;

constexpr int kMessageCount = 10000;
constexpr size_t kMessageSize = 1024;
constexpr uint8_t kSendBurstType = 200;  // asks the bench server for a burst
constexpr uint8_t kWelcomeType = 201;    // the bench server's first packet to a client
constexpr size_t kDownloadSize = 64u << 20;

// ---- ENet ------------------------------------------------------------------------------------

// Greets every client with one packet and answers every burst request with kMessageCount
// reliable packets of kMessageSize bytes.
class BurstServer {
 public:
  BurstServer() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    host_ = enet_host_create(&address, 4, 255, 0, 0);
    if (!host_) std::abort();
    enet_host_compress_with_range_coder(host_);
    message_.assign(kMessageSize, '\0');
    message_[0] = 9;
    for (size_t i = 1; i < kMessageSize; ++i) message_[i] = static_cast<char>(i * 13);
    thread_ = std::thread([this] { loop(); });
  }
  ~BurstServer() {
    stop_ = true;
    thread_.join();
    enet_host_destroy(host_);
  }
  uint16_t port() const { return host_->address.port; }
  const std::string& message() const { return message_; }

 private:
  void loop() {
    while (!stop_) {
      ENetEvent event{};
      if (enet_host_service(host_, &event, 1) <= 0) continue;
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        const uint8_t welcome = kWelcomeType;
        enet_peer_send(event.peer, 0, enet_packet_create(&welcome, 1, ENET_PACKET_FLAG_RELIABLE));
      }
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      bool burst = event.packet->dataLength == 1 && event.packet->data[0] == kSendBurstType;
      enet_packet_destroy(event.packet);
      if (!burst) continue;
      for (int i = 0; i < kMessageCount; ++i)
        enet_peer_send(event.peer, 0,
                       enet_packet_create(message_.data(), message_.size(), ENET_PACKET_FLAG_RELIABLE));
    }
  }

  ENetHost* host_ = nullptr;
  std::string message_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

BurstServer& burstServer() {
  static BurstServer server;
  return server;
}

// A raw ENet client host with the network client's settings, connected to the burst server.
class RawEnetClient {
 public:
  explicit RawEnetClient(uint16_t port) {
    host_ = enet_host_create(nullptr, 1, 255, 0, 0);
    enet_host_compress_with_range_coder(host_);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, 255, 0);
    ENetEvent event{};
    while (!(enet_host_service(host_, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)) {
    }
    enet_packet_destroy(event.packet);  // the welcome
  }
  ~RawEnetClient() {
    enet_peer_disconnect_now(peer_, 0);
    enet_host_destroy(host_);
  }

  void receiveBurst() {
    const uint8_t request = kSendBurstType;
    enet_peer_send(peer_, 0, enet_packet_create(&request, 1, ENET_PACKET_FLAG_RELIABLE));
    ENetEvent event{};
    for (int received = 0; received < kMessageCount;) {
      if (enet_host_service(host_, &event, 0) <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      copy.assign(event.packet->data + 1, event.packet->data + event.packet->dataLength);
      enet_packet_destroy(event.packet);
      ++received;
    }
  }

  std::vector<char> copy;

 private:
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
};

class CopyingOwner : public NetworkClientOwner {
 public:
  void handleServerData(const ServerData& message) override {
    copy.assign(message.data, message.data + message.size);
    ++received;
  }
  ThreadSafeQueue<LogicThreadMessage>& logicOutputQueue() override { return output; }

  std::vector<char> copy;
  int received = 0;
  ThreadSafeQueue<LogicThreadMessage> output;
};

void serverMessages(benchmark::State& state) {
  quietPlatformLog();
  BurstServer& server = burstServer();
  RawEnetClient raw(server.port());
  CopyingOwner owner;
  NetworkClient client(owner, "127.0.0.1", std::to_string(server.port()), "76561198000000001");
  while (owner.received == 0) client.serviceEvents();  // the welcome

  runPairs(state, "xRawEnet", [&] { raw.receiveBurst(); },
           [&] {
             owner.received = 0;
             client.send(kSendBurstType, nullptr, 0);
             while (owner.received < kMessageCount) client.serviceEvents();
           });
  if (owner.copy.size() != kMessageSize - 1 || raw.copy != owner.copy) std::abort();
  client.disconnect();
  state.SetItemsProcessed(state.iterations() * kMessageCount);
}

// ---- civetweb --------------------------------------------------------------------------------

struct DownloadFixture {
  DownloadFixture() {
    // In memory where possible: the disk's write-back would swamp both sides alike.
    std::string pattern = std::string(isDirectoryAtPath("/dev/shm") ? "/dev/shm" : "/tmp") +
                          "/pelmora-netbench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    // The download must land below the save folder, which follows XDG_DATA_HOME.
    setenv("XDG_DATA_HOME", (folder + "/xdg").c_str(), 1);
    std::string body(kDownloadSize, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeToFile(folder + "/big", body);
    mg_init_library(0);
    const char* options[] = {"document_root", folder.c_str(), "listening_ports", "127.0.0.1:0",
                             "num_threads", "4", "enable_directory_listing", "no", nullptr};
    context = mg_start(nullptr, nullptr, options);
    mg_server_port ports[1];
    if (!context || mg_get_server_ports(context, 1, ports) < 1) std::abort();
    port = ports[0].port;
    target = getSavePath("bench-download");
  }
  std::string folder;
  mg_context* context = nullptr;
  int port = 0;
  std::string target;
};

DownloadFixture& downloadFixture() {
  static DownloadFixture fixture;
  return fixture;
}

void download(benchmark::State& state) {
  quietPlatformLog();
  DownloadFixture& fixture = downloadFixture();
  std::unique_ptr<char[]> buffer(new char[FileDownloader::kReceiveBufferSize]);
  FileDownloader downloader("127.0.0.1", std::to_string(fixture.port));

  runPairs(state, "xRawCivetweb",
           [&] {
             char error[512] = "";
             mg_connection* connection = mg_download("127.0.0.1", fixture.port, 0, error,
                                                     sizeof error, "GET /%s HTTP/1.0\r\n \r\n\r\n", "big");
             if (!connection || mg_get_response_info(connection)->status_code != 200) std::abort();
             std::FILE* file = std::fopen(fixture.target.c_str(), "wb");
             long long total = 0;
             for (int count; (count = mg_read(connection, buffer.get(),
                                              FileDownloader::kReceiveBufferSize)) > 0;) {
               std::fwrite(buffer.get(), 1, static_cast<size_t>(count), file);
               total += count;
             }
             std::fclose(file);
             mg_close_connection(connection);
             if (total != static_cast<long long>(kDownloadSize)) std::abort();
           },
           [&] {
             if (!downloader.download("big", fixture.target)) std::abort();
           });
  if (fileSizeAtPath(fixture.target) != static_cast<int64_t>(kDownloadSize)) std::abort();
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kDownloadSize));
}

}  // namespace

BENCHMARK(serverMessages)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(download)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
