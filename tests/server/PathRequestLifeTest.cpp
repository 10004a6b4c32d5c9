// Path requests over a long run of a walking region: every tick faces split and merge, objects come
// and go, several requesters ask (and ask again) for paths, and the copies are exchanged while the
// search threads read them. Every requester's last request is answered once the world stands
// still, and nothing is left pending. This is the run the thread sanitizer build watches.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <deque>
#include <thread>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "PathTestSupport.h"
#include "ServerTestSupport.h"

namespace server_test {
namespace {

TEST(PathRequestLife, RequestsAreAnsweredWhileTheRegionWalksAndObjectsComeAndGo) {
  const int steps = std::getenv("PELMORA_LONG_TESTS") ? 600 : 60;
  PathWorld world;
  const glm::dvec3 origin = landDirection(world.terrain());
  world.loadAround(origin);
  PathCreator& creator = world.makeCreator();
  run(world.environment(),
      "answers = {} answerCount = 0 searched = 0 "
      "function record(name) return function(path) answers[name] = path answerCount = answerCount + 1 "
      "if path.nodeCount > 1 then searched = searched + 1 end end end");

  const glm::dvec3 axis = glm::normalize(glm::cross(origin, glm::dvec3(0.0, 0.0, 1.0)));
  const glm::dmat3 step(glm::rotate(glm::dmat4(1.0), 2.2e-6, axis));
  std::vector<glm::dvec3> there{origin};
  for (int i = 1; i < 20; ++i) there.push_back(glm::normalize(step * there.back()));

  const char* models[] = {"stoneWall", "bridge", "fence", "post"};
  const uint32_t types[] = {kWallType, kBridgeType, kFenceType, kPostType};
  std::deque<uint64_t> placed;
  uint64_t nextID = 0x35;
  std::map<int, std::string> lastRequest;
  int exchanges = 0;
  int filed = 0;
  for (int i = 0; i < steps; ++i) {
    const int leg = i % 38;
    const glm::dvec3 here = there[static_cast<size_t>(leg < 19 ? leg : 38 - leg)];
    world.loadAround(here);
    if (i % 2 == 0) {
      const int kind = (i / 2) % 4;
      world.objects.place(nextID, types[kind], world.model(models[kind]), world.groundNear(here, (i % 7) - 3.0, (i % 5) - 2.0),
                          PathWorld::upright(here, 0.3 * i));
      placed.push_back(nextID);
      nextID += 32;
    }
    if (placed.size() > 5) {
      world.objects.unload(placed.front());
      placed.pop_front();
    }
    // Five requesters; each asks again every few ticks, often while its search still runs.
    for (int r = 0; r < 5; ++r) {
      if ((i + r) % (r + 1) != 0) continue;
      const std::string name = "r" + std::to_string(r) + "_" + std::to_string(i);
      const glm::dvec3 start = world.groundNear(here, -6.0 + r, -3.0 + (i % 3));
      const glm::dvec3 goal = world.groundNear(here, 6.0 - r, 2.0 - (i % 4));
      const int type = r % 2 == 0 ? 0 : (r == 1 ? 2 : 5);
      run(world.environment(), "vxrequire('server/pathCreator').bridge:getPath('" + std::to_string(0x100 + r) +
                                   "', '0', " + luaVec3(start) + ", " + luaVec3(goal) + ", " + std::to_string(type) +
                                   ", 2e-7, record('" + name + "'))");
      lastRequest[r] = name;
      ++filed;
    }
    const int before = creator.currentGraphIndex;
    creator.update();
    exchanges += creator.currentGraphIndex != before;
  }

  // Standing still: every last request comes back.
  for (int i = 0; i < 20000; ++i) {
    bool idle = creator.requestTable.empty();
    for (const auto& pending : creator.pendingRequestIds) idle = idle && pending.empty();
    if (idle) break;
    creator.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(creator.requestTable.empty());
  EXPECT_TRUE(creator.requestQueue.empty());
  for (size_t w = 0; w < 4; ++w) {
    EXPECT_TRUE(creator.pendingRequestIds[w].empty());
    EXPECT_TRUE(creator.cancelledRequestIds[w].empty());
  }
  for (const auto& [r, name] : lastRequest) {
    EXPECT_EQ(eval(world.environment(), "answers['" + name + "'] ~= nil"), "true") << name;
  }
  const int answers = std::stoi(eval(world.environment(), "answerCount"));
  EXPECT_LE(answers, filed);
  EXPECT_GE(answers, static_cast<int>(lastRequest.size()));
  EXPECT_GT(std::stoi(eval(world.environment(), "searched")), answers / 4);
  EXPECT_GT(exchanges, steps / 4);
}

}  // namespace
}  // namespace server_test
