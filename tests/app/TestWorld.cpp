/*
 * Implements the recording test world and the WorldTest fixture around the process's shared
 * Controller. Each TestWorld appends its calls as strings to a WorldJournal shared with the
 * fixture; the journal's current pointer is set when a world is made and cleared at destruction
 * only if it still points at that world. installTestWorlds writes a loadable saved world and
 * replaces the controller's world factory, so every new world records into the returned journal.
 * SetUp puts the frame and step timers on the fake clock before installing worlds. TearDown
 * destroys any world, resets the controller's flags and restores real timers.
 */
#include "app/TestWorld.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/EventManager.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "server/ServerWorldRecords.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace app_test {

namespace {

// Matching is by prefix (rfind at position 0), so "update(...)" with any argument and
// "renderMainPass(...)" for any eye count as per-frame calls.
bool perFrameCall(const std::string& call) {
  for (const char* prefix : {"update(", "renderOffscreenPasses", "renderMainPass", "updateUniformBuffers",
                             "updateProjectionMatrix"}) {
    if (call.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Keeps the order and drops the per-frame entries, leaving for example "made",
// "startSavedWorld(<id>)", "startLoading", "destroyed".
std::vector<std::string> WorldJournal::lifeCalls() const {
  std::vector<std::string> result;
  for (const std::string& call : calls) {
    if (!perFrameCall(call)) result.push_back(call);
  }
  return result;
}

// Whole strings are compared, so "update(0.5)" counts only calls with exactly that argument text.
int WorldJournal::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The starting multi-sampling and LAN values come from the creation arguments, which are also kept
// in the journal so a test can read them after the world is gone.
TestWorld::TestWorld(std::shared_ptr<WorldJournal> journal_, const ApplicationWorldArguments& arguments)
    : journal(std::move(journal_)),
      multiSampling(arguments.multiSamplingEnabled),
      lan(arguments.allowLanConnections) {
  journal->current = this;
  journal->arguments = arguments;
  record("made");
}

TestWorld::~TestWorld() {
  record("destroyed");
  // A newer world may already own the journal's current pointer, so it is cleared only if it still
  // points here.
  if (journal->current == this) journal->current = nullptr;
}

void TestWorld::startSavedWorld(const std::string& worldID, const WorldLogicSettings& settings) {
  // Every start sets hasLogicLink, which makes later LAN changes record a post.
  hasLogicLink = true;
  logicSettings = settings;
  record("startSavedWorld(" + worldID + ")");
}

void TestWorld::startRemoteWorld(const std::string& address, const std::string& port,
                                 const WorldLogicSettings& settings) {
  hasLogicLink = true;
  logicSettings = settings;
  record("startRemoteWorld(" + address + ", " + port + ")");
}

void TestWorld::startNewWorld(const NewWorldRequest& request, const WorldLogicSettings& settings) {
  hasLogicLink = true;
  logicSettings = settings;
  std::string modList;
  // Mods are joined with ';' and no leading separator: {"a", "b"} gives "a;b", and an empty list
  // gives "".
  for (const std::string& mod : request.mods) modList += (modList.empty() ? "" : ";") + mod;
  record(fmt::format("startNewWorld({}, {}, {} bytes, {})", request.name, request.seed, request.options.size(),
                     modList));
}

void TestWorld::setMultiSamplingEnabled(bool enabled) {
  multiSampling = enabled;
  record("setMultiSamplingEnabled(" + boolText(enabled) + ")");
}

void TestWorld::setAllowLanConnections(bool allowed) {
  lan = allowed;
  record("setAllowLanConnections(" + boolText(allowed) + ")");
  // A LAN change is recorded as posted only after a start call has given the world a logic link.
  if (hasLogicLink) record(allowed ? "post allow LAN" : "post disallow LAN");
}

void TestWorld::startLoading(VXLuaEnvironment* environment, RandomNumberGenerator* generator, VXCache* cache) {
  loadingEnvironment = environment;
  loadingGenerator = generator;
  loadingCache = cache;
  record("startLoading");
}

void TestWorld::update(double dt) {
  // {:.17g} prints enough digits to tell any two doubles apart, so tests can compare exact step
  // lengths.
  record(fmt::format("update({:.17g})", dt));
  // Traced: starting from 2, the first update leaves 1 and the second reaches 0 and sets
  // longStepNext. At 0 nothing counts down, and longStepNext is not cleared here.
  if (updatesBeforeLongStep > 0 && --updatesBeforeLongStep == 0) longStepNext = true;
}

void TestWorld::renderOffscreenPasses(FrameCommandBuffers&, double, double) { record("renderOffscreenPasses"); }

void TestWorld::renderMainPass(FrameCommandBuffers&, int eye) { record(fmt::format("renderMainPass({})", eye)); }

void TestWorld::updateUniformBuffers(FrameCommandBuffers&) { record("updateUniformBuffers"); }

void TestWorld::updateProjectionMatrix() { record("updateProjectionMatrix"); }

std::string writeLoadableWorld(const Controller& controller, const std::string& worldID, const std::string& name) {
  const std::string folder = getPlayerWorldPath(controller.playerID, worldID, "");
  // Emptying the folder first keeps files from earlier runs out of the new world.
  std::filesystem::remove_all(folder);
  {
    // The server's own database as the server leaves it: its table "serverInternal", empty.
    DatabaseEnvironment serverDatabase(pathByAppendingPathComponent(folder, "serverdb"), 32, 2);
    EXPECT_NE(serverDatabase.getDatabase("serverInternal"), nullptr);
  }
  ServerWorldInfoSaveData info;
  info.worldName = name;
  info.seed = "seed of " + name;
  info.lastPlayedTime = 1700000500;
  info.lastPlayedVersion = "0.4.2.5";
  info.versionCompatibilityIndex = 2;
  EXPECT_TRUE(saveWorldInfo(info, pathByAppendingPathComponent(folder, "info.json")));
  ServerWorldSaveData record;
  // The world record carries the same seed as info.json.
  record.seed = info.seed;
  record.terrainLevelReduction = 1;
  DatabaseEnvironment database(pathByAppendingPathComponent(folder, "worlddb"), 32, 4);
  // The encoded record is stored under the key "worldData" in the table "serverWorld".
  EXPECT_TRUE(database.getDatabase("serverWorld")->setData(encodeServerWorldSaveData(record), "worldData"));
  return folder;
}

std::shared_ptr<WorldJournal> installTestWorlds(Controller& controller) {
  writeLoadableWorld(controller, kWorldID);
  auto journal = std::make_shared<WorldJournal>();
  // The factory holds the journal by shared pointer, so the journal outlives every world it
  // records.
  controller.worldFactory = [journal](const ApplicationWorldArguments& arguments) {
    return std::make_unique<TestWorld>(journal, arguments);
  };
  return journal;
}

void WorldTest::SetUp() {
  AppTest::SetUp();
  Controller& c = controller();
  // Fake-clock timers make time advance only when frame() moves the clock; clearing the
  // accumulator leaves no step pending from earlier.
  c.frameTimer = clock.makeTimer();
  c.eventManager->stepTimer = clock.makeTimer();
  c.eventManager->stepAccumulator = 0.0;
  journal = installTestWorlds(c);
  // A test before this one may have put its own recorders into the controller module.
  if (eval("vxrequire('mainThread/controller').update == __appTestProbeUpdate") != "true") c.rebuildMainThreadLua();
  // Controller calls made during setup are taken now, so each test sees only its own.
  takeControllerCalls();
}

void WorldTest::TearDown() {
  Controller& c = controller();
  // A world counts as having existed if one is alive now or the journal recorded anything, because
  // a world may have been made and destroyed during the test.
  const bool hadWorld = c.world != nullptr || !journal->calls.empty();
  c.destroyWorld(true);
  c.worldFactory = nullptr;
  c.worldCreationCountdown = -1;
  c.reloadRequested = false;
  c.readyToLoadWorld = false;
  c.connectionLost = false;
  c.gameState = GameStateMainMenu;
  c.keptScriptState.clear();
  c.allowLanConnections = false;
  c.multiSamplingEnabled = false;
  if (hadWorld) c.rebuildMainThreadLua();
  // Real timers replace the fake-clock ones, since the clock is a member of this fixture and ends
  // with it.
  c.frameTimer = std::make_unique<Timer>();
  c.eventManager->stepTimer = std::make_unique<Timer>();
  takeControllerCalls();
  dropStepActions();
  AppTest::TearDown();
}

void WorldTest::frame() {
  // One step length plus 1e-7 second lets the accumulated time pass a step boundary despite
  // rounding while staying far below two steps.
  clock.advanceSeconds(EventManager::kStepSeconds + 1e-7);
  controller().frame(0.0);
}

namespace {

// The current main-thread environment with the globals the tests' Lua text uses: "controller",
// and the vector constructors vec2 and vec3.
VXLuaEnvironment& testEnvironment(Controller& controller) {
  VXLuaEnvironment& environment = *controller.luaEnvironment;
  // The globals are set again on every call, since the environment may have been rebuilt since the
  // last one.
  vxbind::setGlobal(environment.state(), "controller", &controller);
  scripting_test::run(environment, "local vxm = vxrequire('common/vxm')\nvec2, vec3 = vxm.vec2, vxm.vec3");
  return environment;
}

}  // namespace

void WorldTest::lua(const std::string& code) { scripting_test::run(testEnvironment(controller()), code); }

std::string WorldTest::eval(const std::string& expression) {
  return scripting_test::eval(testEnvironment(controller()), expression);
}

TestWorld& WorldTest::world() {
  EXPECT_NE(journal->current, nullptr);
  return *journal->current;
}

void WorldTest::makeWorld() {
  lua("controller:loadWorld('" + kWorldID + "')");
  // At most ten frames are run, stopping as soon as the factory has made a world; the assertion
  // fails the test otherwise.
  for (int i = 0; i < 10 && !journal->current; ++i) frame();
  ASSERT_NE(journal->current, nullptr);
  // The id is set by hand so worldID() reports the world that was requested.
  journal->current->id = kWorldID;
}

}  // namespace app_test
