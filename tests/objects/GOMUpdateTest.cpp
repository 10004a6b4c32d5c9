// The manager's tick: queued removals and re-adds, the module's "update", script timers keyed by
// truncated world time, proximity records, and callbacks that change objects and sets.

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "GOMTestFixture.h"

namespace gom_test {
namespace {

class GOMUpdateTest : public GOMTest {
 protected:
  GOMUpdateTest() {
    splitOcean(13, 1e-6);
    lua("fired = {} reports = {}");
  }

  // A transient-like object `units` east of the ground point, listed on the face.
  GameObject* add(uint64_t id, double units = 0.0) {
    GameObject* object = gom.loadObject(id, face, face, false, nullptr, nullptr, PHYSICS_TYPE_NONE,
                                        false, RENDER_TYPE_STATIC, 4, at(units), glm::dmat3(1.0),
                                        glm::dvec3(0.0), 1.0f);
    face->objectIDs->insert(id);
    return object;
  }
  void moveTo(uint64_t id, double units) { gom.getObject(id)->setPos(at(units)); }

  // A timer function that appends `tag` to the global list "fired".
  LuaRef timerFunction(const std::string& tag) {
    return lua("return function(id) fired[#fired + 1] = '" + tag + "' end");
  }
  // A proximity function that appends "A>B:inside" (and the distance when asked) to "reports".
  LuaRef proximityFunction(bool withDistance = false) {
    return lua(std::string("return function(a, b, d2, inside) reports[#reports + 1] = a .. '>' .. b "
                           ".. ':' .. tostring(inside)") +
               (withDistance ? " .. ':' .. string.format('%.17g', d2)" : "") + " end");
  }
  std::vector<std::string> take(const char* global) {
    LuaRef list = lua(std::string("local l = ") + global + " " + global + " = {} return l");
    std::vector<std::string> values;
    for (int i = 1; i <= list.length(); ++i) values.push_back(LuaRef(list[i]).cast<std::string>());
    return values;
  }
  void tick(double worldTime, double speed = 1.0) { gom.update(1.0 / 60.0, worldTime, speed); }
};

using Fired = std::vector<std::string>;

// ---- Timers --------------------------------------------------------------------------------------

TEST_F(GOMUpdateTest, TimersFireInTheFirstUpdateAtOrAfterTheirTimeAndTheirKeyGoesWhenAllFired) {
  add(1);
  add(2);
  EXPECT_EQ(gom.addObjectCallbackTimerForWorldTime(1, 10.5, timerFunction("a")), 1);
  EXPECT_EQ(gom.addObjectCallbackTimerForWorldTime(1, 10.9, timerFunction("b")), 2);
  EXPECT_EQ(gom.addObjectCallbackTimerForWorldTime(1, 10.5, timerFunction("c")), 3);
  gom.addObjectCallbackTimerForWorldTime(2, 10.5, timerFunction("d"));

  tick(10.4);
  EXPECT_EQ(take("fired"), Fired{});
  EXPECT_TRUE(gom.pendingTimers.empty());
  // Equal times fire in the order added; objects in id order.
  tick(10.5);
  EXPECT_EQ(take("fired"), (Fired{"a", "c", "d"}));
  EXPECT_EQ(gom.timers.count(10), 1u);  // "b" is still due
  tick(10.8);
  EXPECT_EQ(take("fired"), Fired{});
  tick(10.9);
  EXPECT_EQ(take("fired"), Fired{"b"});
  EXPECT_TRUE(gom.timers.empty());

  // A paused world fires nothing and moves no new timer in; the rest of the update still runs.
  gom.addObjectCallbackTimerForWorldTime(1, 11.0, timerFunction("e"));
  gom.removalQueue.insert(2);
  const int updatesBefore = world.managerModule()["updates"].get().length();
  tick(12.0, 0.0);
  EXPECT_EQ(take("fired"), Fired{});
  EXPECT_EQ(gom.pendingTimers.size(), 1u);
  EXPECT_EQ(gom.getObject(2), nullptr);
  EXPECT_EQ(world.managerModule()["updates"].get().length(), updatesBefore + 1);
  tick(12.0);
  EXPECT_EQ(take("fired"), Fired{"e"});
}

struct TimerRemovalCase {
  const char* name;
  // Applied after the timers "old" (5.0) and "other" (5.5) of object 1 have moved in.
  std::function<void(GOMUpdateTest&, TestGOM&)> actions;
  Fired fired;  // by the update at 7
};
void PrintTo(const TimerRemovalCase& c, std::ostream* out) { *out << c.name; }


class TimerRemovalTest : public GOMUpdateTest, public testing::WithParamInterface<TimerRemovalCase> {
 public:
  LuaRef function(const std::string& tag) { return timerFunction(tag); }
};

TEST_P(TimerRemovalTest, RemovalsTakeEffectInTheNextUpdate) {
  add(1);
  const int32_t old = gom.addObjectCallbackTimerForWorldTime(1, 5.0, timerFunction("old"));
  gom.addObjectCallbackTimerForWorldTime(1, 5.5, timerFunction("other"));
  ASSERT_EQ(old, 1);
  tick(1.0);
  GetParam().actions(*this, gom);
  tick(7.0);
  EXPECT_EQ(take("fired"), GetParam().fired);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimerRemovalTest,
    testing::Values(
        TimerRemovalCase{"clear", [](GOMUpdateTest&, TestGOM& g) { g.removeObjectCallbackTimers(1); }, {}},
        // Adding after clearing in one tick cancels the clearing: the old timers stay.
        TimerRemovalCase{"clearThenAdd",
                         [](GOMUpdateTest& t, TestGOM& g) {
                           g.removeObjectCallbackTimers(1);
                           g.addObjectCallbackTimerForWorldTime(
                               1, 6.0, static_cast<TimerRemovalTest&>(t).function("new"));
                         },
                         {"old", "other", "new"}},
        TimerRemovalCase{"addThenClear",
                         [](GOMUpdateTest& t, TestGOM& g) {
                           g.addObjectCallbackTimerForWorldTime(
                               1, 6.0, static_cast<TimerRemovalTest&>(t).function("new"));
                           g.removeObjectCallbackTimers(1);
                         },
                         {}},
        TimerRemovalCase{"byIDMovedIn", [](GOMUpdateTest&, TestGOM& g) { g.removeObjectCallbackTimerWithID(1, 1); },
                         {"other"}},
        // A pending timer is dropped at once; the id list stays untouched.
        TimerRemovalCase{"byIDPending",
                         [](GOMUpdateTest& t, TestGOM& g) {
                           const int32_t id = g.addObjectCallbackTimerForWorldTime(
                               1, 6.0, static_cast<TimerRemovalTest&>(t).function("new"));
                           g.removeObjectCallbackTimerWithID(1, id);
                           EXPECT_TRUE(g.timerIDsToRemove.empty());
                         },
                         {"old", "other"}},
        TimerRemovalCase{"unknownID", [](GOMUpdateTest&, TestGOM& g) { g.removeObjectCallbackTimerWithID(1, 99); },
                         {"old", "other"}}),
    [](const testing::TestParamInfo<TimerRemovalCase>& info) { return std::string(info.param.name); });

// An object with a timer every second for a long time keeps track of a key or two, not of every
// key it ever used.
TEST_F(GOMUpdateTest, AnObjectWhoseTimersKeepFiringHoldsFewKeys) {
  add(1);
  const LuaRef function = timerFunction("tick");
  for (int second = 1; second <= 200; ++second) {
    gom.addObjectCallbackTimerForWorldTime(1, second + 0.5, function);
    tick(second);
  }
  EXPECT_EQ(take("fired").size(), 199u);
  EXPECT_LE(gom.timerKeysByObject.at(1).size(), 2u);
  gom.removeObjectCallbackTimers(1);
  tick(300.0);
  EXPECT_TRUE(take("fired").empty());
  EXPECT_TRUE(gom.timers.empty());
  EXPECT_EQ(gom.timerKeysByObject.count(1), 0u);
}

TEST_F(GOMUpdateTest, TimersOfObjectsThatAreGoneAreDroppedUncalled) {
  add(1);
  add(2);
  gom.addObjectCallbackTimerForWorldTime(1, 2.0, timerFunction("one"));
  gom.addObjectCallbackTimerForWorldTime(2, 2.0, timerFunction("two"));
  gom.addObjectCallbackTimerForWorldTime(77, 2.0, timerFunction("never loaded"));
  tick(1.0);
  gom.removeObject(2);
  tick(2.0);
  EXPECT_EQ(take("fired"), Fired{"one"});
  EXPECT_TRUE(gom.timers.empty());
}

// Callbacks that remove objects and clear timers in the middle of the walk.
TEST_F(GOMUpdateTest, TimerCallbacksMayRemoveObjectsAndClearTimers) {
  for (uint64_t id : {1, 2, 3, 4}) add(id);
  gom.addObjectCallbackTimerForWorldTime(1, 5.0, timerFunction("1"));
  gom.addObjectCallbackTimerForWorldTime(2, 5.0, timerFunction("2"));
  gom.addObjectCallbackTimerForWorldTime(3, 5.0, timerFunction("3"));
  gom.addObjectCallbackTimerForWorldTime(3, 5.2, timerFunction("3 later"));
  gom.afterTimerCall = [&](uint64_t id) {
    if (id != 1) return;
    gom.removeObject(2);
    gom.removeObject(1);
    gom.removeObjectCallbackTimers(3);
    gom.addObjectCallbackTimerForWorldTime(4, 5.1, timerFunction("4 new"));
  };
  tick(1.0);
  tick(5.5);
  // Object 3's timers were cleared by the callback; the new timer waits for the next update.
  EXPECT_EQ(take("fired"), Fired{"1"});
  tick(5.5);
  EXPECT_EQ(take("fired"), Fired{"4 new"});
  EXPECT_EQ(gom.objects.count(1) + gom.objects.count(2), 0u);
  EXPECT_TRUE(gom.timers.empty());
}

// ---- Proximity -----------------------------------------------------------------------------------

TEST_F(GOMUpdateTest, PairsReportEachChangeOfState) {
  const int32_t x = gom.createObjectSet("x");
  const int32_t y = gom.createObjectSet("y");
  gom.addProximityCallbackForGameObjectsInSet(x, y, 5.0 * kModelUnit, proximityFunction(true));
  add(0xa, 0.0);
  add(0xb, 10.0);
  add(0xc, 20.0);
  gom.addObjectToSet(0xa, x);
  gom.addObjectToSet(0xb, y);
  EXPECT_TRUE(gom.getObject(0xa)->inProximitySet);

  // First seen outside: one report, then none while nothing changes.
  tick(1.0);
  const std::vector<std::string> first = take("reports");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(0, first[0].rfind(':')), "a>b:false");
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{});

  moveTo(0xb, 3.0);
  tick(1.0);
  const std::vector<std::string> inside = take("reports");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].substr(0, inside[0].rfind(':')), "a>b:true");

  // Never evaluated: leaves without a word. Inside: leaves with the largest float distance.
  gom.addObjectToSet(0xc, y);
  gom.removeObject(0xc);
  gom.removeObject(0xb);
  EXPECT_EQ(take("reports"), Fired{"a>b:false:3.4028234663852886e+38"});
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{});
}

TEST_F(GOMUpdateTest, OneSetOnBothSidesKeepsEachOrderOfAPairApart) {
  const int32_t s = gom.createObjectSet("s");
  add(0xa, 0.0);
  add(0xb, 2.0);
  gom.addObjectToSet(0xa, s);
  gom.addObjectToSet(0xb, s);
  // Members from before the record are evaluated once they move.
  gom.addProximityCallbackForGameObjectsInSet(s, s, 5.0 * kModelUnit, proximityFunction());
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{});
  moveTo(0xa, 1.0);
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{"b>a:true"});
  moveTo(0xb, 3.0);
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{"a>b:true"});
  moveTo(0xa, 9.0);
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{"b>a:false"});
}

TEST_F(GOMUpdateTest, LeavingASetReportsToItsRecordsOnly) {
  const int32_t x = gom.createObjectSet("x");
  const int32_t y = gom.createObjectSet("y");
  const int32_t z = gom.createObjectSet("z");
  gom.addProximityCallbackForGameObjectsInSet(x, y, 5.0 * kModelUnit, proximityFunction());
  gom.addProximityCallbackForGameObjectsInSet(x, z, 5.0 * kModelUnit, proximityFunction());
  add(0xa, 0.0);
  add(0xb, 1.0);
  add(0xc, 2.0);
  gom.addObjectToSet(0xa, x);
  gom.addObjectToSet(0xb, y);
  gom.addObjectToSet(0xc, z);
  tick(1.0);
  EXPECT_EQ(take("reports"), (Fired{"a>b:true", "a>c:true"}));

  gom.removeObjectFromSet(0xa, y);  // not a member: no record of y hears of it
  EXPECT_EQ(take("reports"), Fired{});
  gom.removeObjectFromSet(0xb, y);
  EXPECT_EQ(take("reports"), Fired{"a>b:false"});
  EXPECT_FALSE(gom.getObject(0xb)->inProximitySet);
  // Leaving every set at once reports nothing.
  gom.removeObjectFromAllSets(0xa);
  EXPECT_EQ(take("reports"), Fired{});
  EXPECT_TRUE(gom.getObject(0xa)->setIndices.empty());
  EXPECT_FALSE(gom.getObject(0xa)->inProximitySet);
}

// Callbacks that remove objects, take them out of sets and add new ones while the walk goes on.
TEST_F(GOMUpdateTest, ProximityCallbacksMayChangeObjectsAndSets) {
  const int32_t x = gom.createObjectSet("x");
  const int32_t y = gom.createObjectSet("y");
  gom.addProximityCallbackForGameObjectsInSet(x, y, 50.0 * kModelUnit, proximityFunction());
  add(0xa, 0.0);
  for (uint64_t id : {0xb, 0xc, 0xd}) {
    add(id, static_cast<double>(id));
    gom.addObjectToSet(id, y);
  }
  gom.addObjectToSet(0xa, x);
  gom.afterProximityCall = [&](uint64_t, uint64_t idB, bool) {
    if (idB != 0xb) return;
    gom.removeObjectFromSet(0xc, y);
    gom.removeObject(0xd);
    add(0xe, 1.0);
    gom.addObjectToSet(0xe, y);
  };
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{"a>b:true"});
  gom.afterProximityCall = nullptr;
  tick(1.0);
  EXPECT_EQ(take("reports"), Fired{"a>e:true"});

  // The moved object itself goes in the first call; the walk stops there.
  moveTo(0xa, 100.0);
  gom.afterProximityCall = [&](uint64_t idA, uint64_t, bool) { gom.removeObject(idA); };
  tick(1.0);
  // Its own unloading tells its other partner, which was inside, that it left.
  EXPECT_EQ(take("reports"), (Fired{"a>b:false", "a>e:false"}));
  EXPECT_EQ(gom.getObject(0xa), nullptr);
  gom.afterProximityCall = nullptr;

  // A leaving report whose callback removes the partner, and the unloading object again.
  add(0xf, 0.0);
  gom.addObjectToSet(0xf, x);
  tick(1.0);
  EXPECT_EQ(take("reports"), (Fired{"f>b:true", "f>e:true"}));
  gom.afterProximityCall = [&](uint64_t idA, uint64_t idB, bool) {
    gom.removeObject(idB);
    gom.removeObject(idA);
  };
  gom.removeObject(0xf);
  EXPECT_EQ(take("reports"), (Fired{"f>b:false", "f>e:false"}));
  for (uint64_t id : {0xb, 0xe, 0xf}) EXPECT_EQ(gom.getObject(id), nullptr);
}

// ---- Removals and re-adds ------------------------------------------------------------------------

TEST_F(GOMUpdateTest, QueuedRemovalsAndReaddsRunInTheNextUpdate) {
  add(1);
  add(2);
  gom.removalQueue.insert(1);
  gom.readdQueue.insert(2);
  gom.readdQueue.insert(99);  // gone before its turn
  lua("package.loaded['test/gomManager'].onUpdate = function(dt, t, speed) "
      "  fired[#fired + 1] = string.format('%g %g %g', dt * 60, t, speed) end");
  tick(3.0, 2.0);
  EXPECT_EQ(gom.getObject(1), nullptr);
  EXPECT_TRUE(gom.readdQueue.empty());
  EXPECT_TRUE(gom.removalQueue.empty());
  EXPECT_EQ(take("fired"), Fired{"1 3 2"});
}

}  // namespace
}  // namespace gom_test
