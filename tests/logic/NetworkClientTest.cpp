// The network client against a real ENet server host on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LogCapture.h"
#include "logic/LogicTestSupport.h"
#include "logic/NetworkClient.h"

namespace {

using logic_test::EnetTestServer;
using logic_test::RecordingOwner;
using logic_test::serviceUntil;

void appendLittleEndian(std::string& bytes, uint64_t value, int size) {
  // Appends the low size bytes of value, least significant first: value 1 with size 4 gives 01 00
  // 00 00.
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The join request packet spelt out byte by byte.
std::string joinRequestPacket(const std::string& clientName, const std::string& playerID) {
  // Type byte 16, a 4-byte class version, two strings each preceded by an 8-byte length, then two
  // zero bytes.
  std::string bytes(1, static_cast<char>(16));
  appendLittleEndian(bytes, 1, 4);  // class version
  appendLittleEndian(bytes, clientName.size(), 8);
  bytes += clientName;
  appendLittleEndian(bytes, playerID.size(), 8);
  bytes += playerID;
  appendLittleEndian(bytes, 0, 2);
  return bytes;
}

bool logged(const foundation_test::LogCapture& log, const std::string& line) {
  // An exact match against one captured line.
  std::vector<std::string> lines = log.messages();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool loggedStartingWith(const foundation_test::LogCapture& log, const std::string& start) {
  for (const std::string& line : log.messages())
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

class NetworkClientTest : public testing::Test {
 protected:
  // A client that has connected: the server holds its join request.
  std::unique_ptr<NetworkClient> connectedClient() {
    // The 17-character player ID here is the one the first join-request case expects.
    auto client = std::make_unique<NetworkClient>(owner, "127.0.0.1",
                                                  std::to_string(server.port()), "76561198000000001");
    EXPECT_TRUE(serviceUntil(*client, [&] { return !server.packets().empty(); }));
    return client;
  }

  // Sends each packet, then a type-15 marker, and services until the marker has arrived.
  void deliver(NetworkClient& client, const std::vector<std::string>& packets) {
    // The packets go reliably on channel 0 and arrive in order, so seeing the marker last means
    // everything before it has reached the owner.
    for (const std::string& packet : packets) server.sendToClient(packet);
    server.sendToClient(std::string(1, static_cast<char>(15)));
    ASSERT_TRUE(serviceUntil(client, [&] {
      return !owner.messages().empty() && owner.messages().back().type == 15;
    }));
  }

  foundation_test::LogCapture log;
  EnetTestServer server;
  RecordingOwner owner;
};

TEST_F(NetworkClientTest, TheJoinRequestIsTheFirstPacketAndEarlierMessagesAreLost) {
  struct Case {
    std::string playerID;
    std::string clientName;
  };
  // Each player ID is paired with the client name its join request should carry: the 17-character
  // ID with its first 6 characters, the shorter ones with themselves.
  for (const Case& c : std::vector<Case>{{"76561198000000001", "765611"},
                                         {"abc", "abc"},
                                         {"123456", "123456"}}) {
    SCOPED_TRACE(c.playerID);
    // A server and owner per case keep packet lists and outputs apart.
    EnetTestServer caseServer;
    RecordingOwner caseOwner;
    NetworkClient client(caseOwner, "127.0.0.1", std::to_string(caseServer.port()), c.playerID);
    // Not connected yet: ENet refuses it and it is dropped.
    client.send(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, "too early", 9);

    ASSERT_TRUE(serviceUntil(client, [&] { return !caseServer.packets().empty(); }));
    const std::string expected = joinRequestPacket(c.clientName, c.playerID);
    EXPECT_EQ(caseServer.packets()[0], expected);
    // 1 type byte + 4 version + 8 + 6 name + 8 + 17 ID + 2 = 46 bytes.
    if (c.playerID.size() == 17) {
      EXPECT_EQ(caseServer.packets()[0].size(), 46u);
    }

    // An 8-byte body with embedded zeros, so the full length must be sent.
    const std::string body("\x15\0\0\0\0\0\0\x80", 8);
    client.send(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, body.data(), body.size());
    ASSERT_TRUE(serviceUntil(client, [&] { return caseServer.packets().size() >= 2; }));
    // The early send never arrives; the second packet is the type byte 0x13 followed by the body.
    EXPECT_EQ(caseServer.packets(),
              (std::vector<std::string>{expected, std::string(1, '\x13') + body}));
    EXPECT_TRUE(caseOwner.messages().empty());
    EXPECT_TRUE(caseOwner.takeOutput().empty());
  }
  EXPECT_TRUE(logged(log, "enet peer connected"));
}

TEST_F(NetworkClientTest, ServerMessagesReachTheOwnerByteExactAndInOrder) {
  auto client = connectedClient();
  // Far larger than one datagram, so ENet fragments it and the client reassembles it.
  std::string large(200000, '\0');  // several fragments
  // The pattern depends on position, so a lost or reordered fragment would change the body.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 9));
  const std::vector<std::string> packets = {
      std::string(1, '\x09'),                      // a type and no body
      std::string("\x0a\0b\0", 4),                 // zero bytes inside the body
      std::string(1, '\x04') + large,
      std::string(1, '\x01') + "world data",
  };
  deliver(*client, packets);

  const auto& messages = owner.messages();
  // The extra message is deliver's marker.
  ASSERT_EQ(messages.size(), packets.size() + 1);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].type, static_cast<uint8_t>(packets[i][0]));
    EXPECT_EQ(messages[i].body, packets[i].substr(1));
    EXPECT_EQ(messages[i].hadBlock, packets[i].size() > 1);  // an empty body has no block
  }
  EXPECT_TRUE(owner.takeOutput().empty());
}

TEST_F(NetworkClientTest, AnEmptyPacketIsLoggedAndTheConnectionStays) {
  auto client = connectedClient();
  // An empty packet carries no type byte; the client logs it and still hands on the marker that
  // follows.
  deliver(*client, {std::string()});
  EXPECT_TRUE(logged(log, "packet too small"));
  ASSERT_EQ(owner.messages().size(), 1u);  // only the marker
  EXPECT_TRUE(owner.takeOutput().empty());

  // Sends still work afterwards: the server ends with the join request and this packet.
  client->send(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, "after", 5);
  EXPECT_TRUE(serviceUntil(*client, [&] { return server.packets().size() == 2; }));
}

TEST_F(NetworkClientTest, JoinRejectionsAreLoggedAndNeverReachTheOwner) {
  std::string truncated(1, '\x02');
  appendLittleEndian(truncated, 1, 4);
  // Type byte 2, class version 1 and a reason length of 50, followed by only 5 bytes.
  appendLittleEndian(truncated, 50, 8);  // the reason claims more bytes than follow
  truncated += "short";
  struct Case {
    const char* name;
    std::string packet;
    const char* reasonLine;  // null when the body cannot be read
  };
  const std::vector<Case> cases = {
      {"readable", std::string(1, '\x02') + encodeJoinRejection({"The world is full"}),
       "Reason: The world is full"},
      {"reason longer than the body", truncated, nullptr},
      {"no body", std::string(1, '\x02'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation_test::LogCapture caseLog;
    EnetTestServer caseServer;
    RecordingOwner caseOwner;
    NetworkClient client(caseOwner, "127.0.0.1", std::to_string(caseServer.port()), "player");
    ASSERT_TRUE(serviceUntil(client, [&] { return !caseServer.packets().empty(); }));
    caseServer.sendToClient(c.packet);
    caseServer.sendToClient(std::string(1, '\x0f'));
    // Waits for the first message the owner gets; the checks below then require it to be the
    // marker, so the rejection was not handed on.
    ASSERT_TRUE(serviceUntil(client, [&] { return !caseOwner.messages().empty(); }));

    ASSERT_EQ(caseOwner.messages().size(), 1u);
    EXPECT_EQ(caseOwner.messages()[0].type, 15);
    EXPECT_TRUE(logged(caseLog, "Rejected from joining server."));
    if (c.reasonLine)
      EXPECT_TRUE(logged(caseLog, c.reasonLine));
    else
      EXPECT_FALSE(loggedStartingWith(caseLog, "Reason:"));
    // The connection stays until the server ends it.
    EXPECT_TRUE(caseOwner.takeOutput().empty());
  }
}

TEST_F(NetworkClientTest, ALostConnectionIsReportedOnceAndLeavesTheClientGone) {
  // A client that is gone posts nothing more, sends nothing and shuts down at once.
  auto expectGone = [&](NetworkClient& client, RecordingOwner& clientOwner) {
    using Output = std::vector<std::pair<uint8_t, uint8_t>>;
    // Exactly one disconnect output, with payload byte 1.
    EXPECT_EQ(clientOwner.takeOutput(), (Output{{LOGIC_OUTPUT_DISCONNECTED, 1}}));
    // Further service calls post nothing more.
    for (int i = 0; i < 3; ++i) client.serviceEvents();
    EXPECT_TRUE(clientOwner.takeOutput().empty());
    client.send(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, "x", 1);
    EXPECT_TRUE(logged(log, "Attempt to send data with no connection."));
    auto start = std::chrono::steady_clock::now();
    client.disconnect();
    // A client already gone does not wait for a server when disconnecting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(clientOwner.takeOutput().empty());
  };

  {
    SCOPED_TRACE("the server disconnects");
    auto client = connectedClient();
    server.disconnectClient();
    // The client logs the disconnect event when it services it.
    ASSERT_TRUE(serviceUntil(*client, [&] { return logged(log, "enet peer disconnect"); }));
    expectGone(*client, owner);
  }
  {
    SCOPED_TRACE("the host cannot be resolved");
    RecordingOwner unresolvedOwner;
    // Names under .invalid never resolve.
    NetworkClient client(unresolvedOwner, "host..name.invalid", "7777", "player");
    EXPECT_TRUE(loggedStartingWith(log, "ERROR:"));
    // Nothing is posted from the constructor; the report comes with the first serviceEvents.
    EXPECT_TRUE(unresolvedOwner.takeOutput().empty());  // reported by the logic thread's service
    client.serviceEvents();
    expectGone(client, unresolvedOwner);
  }
}

TEST_F(NetworkClientTest, DisconnectWaitsForTheServerOrGivesUpAfterThreeSeconds) {
  {
    SCOPED_TRACE("a live server");
    auto client = connectedClient();
    auto start = std::chrono::steady_clock::now();
    client->disconnect();
    // A live server answers the disconnect, so the call returns well before the 3 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // The server's count can lag behind the client's return, so the test waits for it.
    EXPECT_TRUE(server.waitFor([&] { return server.disconnects() == 1; }));
    EXPECT_TRUE(owner.takeOutput().empty());
  }
  {
    SCOPED_TRACE("a silent server");
    EnetTestServer silentServer;
    RecordingOwner silentOwner;
    NetworkClient client(silentOwner, "127.0.0.1", std::to_string(silentServer.port()), "player");
    ASSERT_TRUE(serviceUntil(client, [&] { return !silentServer.packets().empty(); }));
    // Once silent, the server acknowledges nothing, so disconnect waits out its whole limit.
    silentServer.setSilent(true);
    auto start = std::chrono::steady_clock::now();
    client.disconnect();
    auto waited = std::chrono::steady_clock::now() - start;
    // Bounds around the 3 s limit: at least 2.9 s and under 5 s.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    EXPECT_TRUE(silentOwner.takeOutput().empty());
    // After giving up, the client has no connection and refuses to send.
    client.send(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, "x", 1);
    EXPECT_TRUE(logged(log, "Attempt to send data with no connection."));
  }
}

}  // namespace
