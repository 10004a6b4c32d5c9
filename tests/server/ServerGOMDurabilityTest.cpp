// A world whose scripts create, save, change and remove objects without pause, killed with SIGKILL
// at random moments: every reopening finds its databases readable, every listed stored object
// with a decodable record, no id handed out twice, and exactly what its saves committed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "ServerGOMTestSupport.h"
#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "server/ServerTerrainRecords.h"

namespace server_test {
namespace {

const char* const kSavingPlayerID = "76561198000000001";

// Each tick: three objects made near one spot, one of the earlier ones changed, saved and
// lazily saved, and every third tick the oldest one removed.
const char* const kBusyWorldModule = R"(
local m = { tick = 0, made = {} }
function m:setBridge(bridge) end
function m:update(dt, worldTime, speedMultiplier)
  local gom = vxrequire('server/serverGOM').bridge
  local vxm = vxrequire('common/vxm')
  self.tick = self.tick + 1
  local t = self.tick
  for i = 1, 3 do
    local n = t * 3 + i
    local pos = vxm.vec3(0.5 + (n % 11) * 1e-6, 0.5 + (math.floor(n / 11) % 7) * 1e-6, 0.70703125)
    local id = gom:createGameObject({ objectTypeIndex = 4, addLevel = 20, renderType = 1, pos = pos,
                                      sharedState = { made = n }, lazyPrivateState = { made = n } })
    if id then self.made[#self.made + 1] = id end
  end
  if #self.made > 2 then
    local id = self.made[(t * 5) % #self.made + 1]
    gom:setSharedState(id, { changed = t })
    gom:setLazyPrivateState(id, { changed = t })
    gom:saveObject(id)
    gom:saveLazyPrivateStateForObjectWithID(id)
  end
  if t % 3 == 0 and #self.made > 4 then
    gom:removeGameObject(table.remove(self.made, 1))
  end
end
return m
)";

// Runs the busy world in a child that reports each save's number on `reportFd`; with
// `stopAfter` > 0 it ends itself right after that save, without closing anything.
void runBusyWorld(const std::string& worldID, int reportFd, int stopAfter) {
  WorldHarness h(kSavingPlayerID, worldID);
  h.replaceModule("server/serverWorld", kBusyWorldModule);
  if (!h.create("abc")) _exit(3);
  for (int saves = 0;;) {
    h.tick(0.3);
    if (h.world().secondsSinceSave != 0.0f) continue;
    ++saves;
    if (reportFd >= 0 && write(reportFd, &saves, sizeof saves) != sizeof saves) _exit(4);
    if (saves == stopAfter) _exit(0);
  }
}

struct Tables {
  std::map<std::string, std::string> obj, gom, tri;
  bool operator==(const Tables&) const = default;
};

Tables readTables(const std::string& worldID) {
  DatabaseEnvironment environment(getPlayerWorldPath(kSavingPlayerID, worldID, "worlddb"), 32, 4);
  return {environment.getDatabase("obj")->allData(), environment.getDatabase("GOM")->allData(),
          environment.getDatabase("tri")->allData()};
}

// The tables a world has right after its `saves`-th save, made by a child that stops there.
Tables committedAfter(int saves) {
  const std::string worldID = freshWorldID();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) runBusyWorld(worldID, -1, saves);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "replay status " << status;
  return readTables(worldID);
}

// Kills the busy world at a random moment after its `killAfter`-th save; returns how many saves
// it reported.
int runUntilKilled(const std::string& worldID, int killAfter, std::mt19937& random) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    runBusyWorld(worldID, fds[1], 0);
  }
  close(fds[1]);
  int reported = 0;
  int value = 0;
  while (read(fds[0], &value, sizeof value) == sizeof value) {
    if (++reported == killAfter) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
      kill(child, SIGKILL);
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  return reported;
}

TEST(ServerGOMDurability, AWorldKilledAtRandomMomentsKeepsExactlyItsSavedObjectsAllReadable) {
  std::mt19937 random(std::random_device{}());
  preGenerateBeforeForking("abc");
  for (int round = 0; round < 4; ++round) {
    const int killAfter = std::uniform_int_distribution<int>(1, 5)(random);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", killed after save " << killAfter);
    const std::string worldID = freshWorldID();
    const int reported = runUntilKilled(worldID, killAfter, random);
    ASSERT_GE(reported, killAfter);

    const Tables found = readTables(worldID);
    // Every record decodes; every listed stored object has one.
    uint64_t largestID = 0;
    for (const auto& [key, value] : found.obj) {
      uint64_t id = 0;
      ASSERT_TRUE(uniqueIDFromKey(key.size() == 9 ? key.substr(1) : key, id));
      if (key.size() == 9) {
        GameObjectLazyPrivateSaveData lazy;
        EXPECT_EQ(key[0], 'z');
        EXPECT_TRUE(decodeGameObjectLazyPrivateSaveData(value, lazy, id));
      } else {
        GameObjectSaveData record;
        EXPECT_TRUE(decodeGameObjectSaveData(value, record, id));
        if ((id & 31) == 21) largestID = std::max(largestID, id);
      }
    }
    ServerGOMSaveData counter;
    ASSERT_TRUE(decodeServerGOMSaveData(found.gom.at("gameObjectManager"), counter));
    EXPECT_GT(counter.uniqueIDCounter * 32 + 21, largestID);
    size_t listed = 0;
    for (const auto& [key, value] : found.tri) {
      uint64_t faceID = 0;
      ASSERT_TRUE(uniqueIDFromKey(key, faceID));
      if (isFaceGroupRecordKey(faceID)) continue;
      ServerModifiedFaceStoredObjects objects;
      ASSERT_TRUE(decodeTerrainRecord(value, objects, "tri", faceID));
      for (uint64_t id : objects.objectIDs) {
        ++listed;
        EXPECT_TRUE(found.obj.count(gameObjectSaveDataKey(id))) << std::hex << id;
      }
    }
    EXPECT_GT(listed, 0u);

    // Exactly what the saves committed: the save in flight at the kill may have committed before
    // its report.
    const bool exact = found == committedAfter(reported) || found == committedAfter(reported + 1);
    EXPECT_TRUE(exact) << "reported " << reported;

    // The reopened world goes on above every id it handed out.
    WorldHarness reopened(kSavingPlayerID, worldID);
    ASSERT_TRUE(reopened.reopen());
    EXPECT_GT(reopened.world().gom->reserveUniqueID(), largestID);
  }
}

}  // namespace
}  // namespace server_test
