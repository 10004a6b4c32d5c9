// Worlds killed with SIGKILL at random moments: one whose scripts fail on every tick reopens with
// what its saves committed, and one killed while it is being created is either absent or loads
// complete, with its spawn position and sunrise.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "ServerGOMTestSupport.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "server/ServerWorldRecords.h"

namespace server_test {
namespace {

const char* const kKilledPlayerID = "76561198000000001";

// Every tick the world's script counts the tick into a table of its own, keeps one object's shared
// state changing, then fails; a timer that comes back every tick fails too, and so does the delta
// function for the one object.
const char* const kFailingWorldModule = R"(
local m = { ticks = 0 }
function m:setBridge(bridge) world = bridge end
function m:update(dt, worldTime, speedMultiplier)
  local gom = vxrequire('server/serverGOM').bridge
  self.ticks = self.ticks + 1
  world:getDatabase('scripted'):setDataForKey(self.ticks, 'ticks')
  if self.ticks == 1 then
    gom.deltaCompressSharedStateFunction = function(id) error('delta broke') end
    self.object = gom:createGameObject({ objectTypeIndex = 4, addLevel = 20, renderType = 1,
                                         pos = vxrequire('common/vxm').vec3(0.5, 0.5, 0.70703125) })
    local function again()
      world:addCallbackTimerForWorldTime(world.worldTime, again)
      error('timer broke')
    end
    world:addCallbackTimerForWorldTime(world.worldTime, again)
  end
  gom:setSharedState(self.object, { tick = self.ticks })
  gom:saveObject(self.object)
  error('update broke')
end
return m
)";

// What the failing world's child reports after each tick.
struct TickReport {
  int tick = 0;
  int saved = 0;           // 1 when this tick saved
  double worldTime = 0.0;  // after the tick
  int objectUpdates = 0;   // messages 9 its client got so far
};

[[noreturn]] void runFailingWorld(const std::string& worldID, int reportFd) {
  WorldHarness h(kKilledPlayerID, worldID);
  h.replaceModule("server/serverWorld", kFailingWorldModule);
  if (!h.create("abc")) _exit(3);
  RecordingClient client("76561198000000061");
  h.server->clientConnected(&client);
  h.server->updateClientData(client.clientID, kObjectSpot, glm::dvec3(0.0, 0.0, 1.0), 1);
  for (TickReport report;;) {
    h.tick(0.3);
    ++report.tick;
    report.saved = h.world().secondsSinceSave == 0.0f ? 1 : 0;
    report.worldTime = h.world().worldTime;
    for (const SentMessage& message : client.sent) {
      report.objectUpdates += message.type == SERVER_DATA_TYPE_OBJECT_UPDATES ? 1 : 0;
    }
    client.sent.clear();
    if (write(reportFd, &report, sizeof report) != sizeof report) _exit(4);
  }
}

// A child process running `body` with the write end of a pipe, whose read end is `readFd`.
pid_t forkReporting(const std::function<void(int)>& body, int& readFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  readFd = fds[0];
  return child;
}

// Kills the child (when `killNow` is set) and waits for it: it must have ended by SIGKILL.
void expectKilled(pid_t child, int readFd, bool killNow) {
  if (killNow) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(readFd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

TEST(ServerWorldDurability, AWorldWhoseScriptsFailEveryTickReopensWithWhatItsSavesCommitted) {
  std::mt19937 random(std::random_device{}());
  preGenerateBeforeForking("abc");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string worldID = freshWorldID();
    int readFd = -1;
    const pid_t child = forkReporting([&](int reportFd) { runFailingWorld(worldID, reportFd); }, readFd);
    ASSERT_GT(child, 0);
    std::vector<TickReport> reports;
    TickReport report;
    while (read(readFd, &report, sizeof report) == sizeof report) {
      reports.push_back(report);
      if (report.tick == 20) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
        kill(child, SIGKILL);
      }
    }
    expectKilled(child, readFd, false);
    ASSERT_GE(reports.size(), 20u);

    // While the scripts failed the world went on saving and streaming its object to the client.
    std::vector<TickReport> saves;
    for (const TickReport& r : reports) {
      if (r.saved) saves.push_back(r);
    }
    ASSERT_GE(saves.size(), 5u);
    EXPECT_GE(reports[19].objectUpdates, 15);

    // The reopened world holds the last reported save, or the one in flight at the kill.
    WorldHarness h(kKilledPlayerID, worldID);
    h.replaceModule("server/serverWorld", kFailingWorldModule);
    ASSERT_TRUE(h.reopen());
    const std::string stored = eval(*h.environment, "tostring(world:getDatabase('scripted'):dataForKey('ticks'))");
    ASSERT_NE(stored, "nil") << "no tick's write was committed";
    const int ticks = std::stoi(stored);
    const TickReport& last = saves.back();
    if (ticks == last.tick) {
      EXPECT_EQ(h.world().worldTime, last.worldTime);
    } else {
      EXPECT_EQ(ticks, last.tick + 4);
      EXPECT_GT(h.world().worldTime, last.worldTime);
    }
  }
}

// The child creates the world, tells the parent, and waits to be killed.
[[noreturn]] void createWorldInChild(const std::string& worldID, int reportFd) {
  WorldHarness h(kKilledPlayerID, worldID);
  const char created = h.create("abc") ? 1 : 0;
  if (write(reportFd, &created, 1) != 1) _exit(4);
  for (;;) pause();
}

TEST(ServerWorldDurability, AWorldKilledWhileBeingCreatedIsAbsentOrLoadsWithItsSpawnAndSunrise) {
  // The world an uninterrupted creation makes, and how long the creation takes here.
  glm::dvec3 spawn;
  double sunrise = 0.0;
  double seconds = 0.0;
  {
    WorldHarness h(kKilledPlayerID, freshWorldID());
    h.placePreGenCache("abc");  // the planet is made once, before the clock starts
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.create("abc"));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    spawn = h.world().spawnPosition;
    sunrise = h.world().worldTime;
  }
  ASSERT_NE(sunrise, ServerWorld::kNewWorldYearLength * 0.125);

  std::mt19937 random(std::random_device{}());
  const int kills = 24;
  int absent = 0;
  int complete = 0;
  int finishedWhenLoaded = 0;
  for (int round = 0; round < kills; ++round) {
    // Spread over the whole creation and a little after it.
    const double at = (round + std::uniform_real_distribution<double>(0.0, 1.0)(random)) / kills * seconds * 1.1;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", killed after " << at << " s");
    const std::string worldID = freshWorldID();
    int readFd = -1;
    const pid_t child = forkReporting([&](int reportFd) { createWorldInChild(worldID, reportFd); }, readFd);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    expectKilled(child, readFd, true);

    const std::string folder = getPlayerWorldPath(kKilledPlayerID, worldID, "");
    if (!fileExistsAtPath(folder)) {
      ++absent;
      continue;
    }
    // A world in its place holds its first save at least; without the mark of an unfinished
    // creation it holds the last one too.
    ServerWorldSaveData record;
    bool unfinished = false;
    {
      DatabaseEnvironment environment(folder + "/worlddb", 32, 4);
      Database* table = environment.getDatabase("serverWorld");
      ASSERT_TRUE(decodeServerWorldSaveData(table->dataForKey("worldData"), record));
      unfinished = table->hasKey(ServerWorld::kCreationUnfinishedKey);
    }
    if (unfinished || complete == 0) {
      // Loading finishes what the creation left.
      WorldHarness h(kKilledPlayerID, worldID);
      ASSERT_TRUE(h.reopen());
      record.spawnPosition = h.world().spawnPosition;
      record.worldTime = h.world().worldTime;
      EXPECT_FALSE(h.world().serverWorldDatabase->hasKey(ServerWorld::kCreationUnfinishedKey));
    }
    ++(unfinished ? finishedWhenLoaded : complete);
    EXPECT_EQ(record.spawnPosition, spawn);
    EXPECT_EQ(record.worldTime, sunrise);
  }
  EXPECT_EQ(absent + complete + finishedWhenLoaded, kills);
  std::printf("kills during creation: %d absent, %d complete, %d finished when loaded\n", absent, complete,
              finishedWhenLoaded);
}

}  // namespace
}  // namespace server_test
