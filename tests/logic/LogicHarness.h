#pragma once
// The logic object's tests: a main end that plays the main thread's logic interface around a real
// Logic, over the recording client world of ClientWorldRecorder.h.
//
// TestMainEnd is the main thread's end of the logic object's queues on the test's thread. It makes
// the Logic over the shared window's Vulkan context, takes the output queue as the logic interface
// does (keeping a copy of each payload), runs main-thread functions in a Lua state of its own,
// flips its animation buffer index after each batch, returns the physics queries' buffers, presents
// frames so that uploads are acknowledged, and posts updates. The recorded outputs are guarded:
// tests read them while the logic thread posts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ClientWorldRecorder.h"
#include "LogicTestSupport.h"
#include "logic/Logic.h"
#include "logic/PhysicsSnapshot.h"
#include "scripting/VXLuaEnvironment.h"

namespace logic_test {

// What the main end took off the output queue: the code and a copy of what the payload said.
struct ReceivedOutput {
  uint8_t type = 0;
  std::optional<ClientWorldInfo> worldInfo;
  std::optional<LoadStateUpdate> loadState;
  std::optional<WorldTimeUpdate> worldTime;
  std::optional<JoinRefusal> refusal;
  // Animation batches: the changes as the main thread read them.
  std::map<uint64_t, AnimationChange> animationChanges;
  std::set<uint64_t> changedAnimationObjects;
  // Calls and results: the function's name and the argument or result text as the main thread's Lua
  // state reads it ("nil" for none).
  std::string functionName;
  std::string value;
  uint8_t disconnectCode = 0;
};

struct MainEndOptions {
  std::string playerID = "76561198000000001";
  uint64_t clientID = 0x1234;
  bool allowLanConnections = false;
  std::string locale = "en_us";
  std::string modSettingsData;
  std::vector<std::string> modSearchPaths;
};

// What the system's `sha256sum` says of a file ("" when it cannot run).
std::string sha256sum(const std::string& path);

class TestMainEnd {
 public:
  explicit TestMainEnd(MainEndOptions options = {});
  // Destroys the Logic (it joins its thread), presenting frames meanwhile is not needed: the
  // upload producer waits for its fence itself.
  ~TestMainEnd();

  Logic& logic() { return *logic_; }
  // Destroys the Logic now.
  void destroyLogic();

  // Takes every waiting output message and handles it as the main end does.
  void pump();
  // Pumps (and, when `present` is set, presents a frame per round) until `done` holds; false after
  // `seconds`. Until the client world is made, each round also posts an update without payload,
  // as the main thread's per-frame drain does while the world is not loaded.
  bool pumpUntil(const std::function<bool()>& done, double seconds = 60.0, bool present = false);
  // Posts a frame at (1, 0, 0) each round (every frame polls the server) and pumps until `done`.
  bool runFramesUntil(const std::function<bool()>& done, double seconds = 60.0, bool present = false);
  bool waitForOutput(uint8_t type, double seconds = 60.0) {
    return pumpUntil([&] { return count(type) > 0; }, seconds);
  }
  size_t count(uint8_t type) const;
  std::vector<ReceivedOutput> outputs() const;
  std::vector<uint8_t> outputTypes() const;
  // The last output of the type (fails the test when there is none).
  ReceivedOutput last(uint8_t type) const;

  // Posting, as the main thread does.
  void postUpdate(const LogicFrameInput& input);
  void postEmptyUpdate() { post(LOGIC_INPUT_UPDATE); }
  void post(uint8_t type, void* payload = nullptr);
  // A frame input for a player standing on the unit sphere at `direction`, with this end's
  // animation buffer index.
  LogicFrameInput frameAt(const glm::dvec3& direction) const;

  // A new local world through the real internal server; waits for its world info.
  void createLocalWorld(const std::string& name, const std::string& seedText = "b");
  // An existing local world: made first on the test's thread by the server tests' world harness
  // (with its pre-generation cache put in place, so it is quick), then loaded by the internal server;
  // waits for its world info. `mods` are the world's enabled mods.
  void loadPreparedWorld(const std::string& seedText = "b", const std::vector<std::string>& mods = {});
  // A remote world on a test ENet server: connects, waits for the connection, sends `data` as the
  // initial world data and waits for the world info.
  void joinTestServer(EnetTestServer& server, const InitialWorldData& data);
  // The client world for the world info received, with this end's snapshot as its physics queries,
  // (a remote world's pre-generation cache is put in place first when the folder lacks it),
  // then LOGIC_INPUT_INITIALIZE; waits until the logic thread ran its first frame (which needs the
  // world to be ready).
  void makeClientWorld();
  // Posts frames until the logic thread ran `frames` more of them; presents a frame per round while
  // waiting when `present` is set (which lets the Vulkan context acknowledge uploads).
  void runFrames(int frames, const glm::dvec3& direction = {1.0, 0.0, 0.0}, bool present = true);
  // The same with a frame input of the test's.
  void runFrame(const LogicFrameInput& input, bool present = true);

  // The logic thread's log as far as it was written: the save folder's until the world is known,
  // then the world's.
  std::string logicLog() const;
  std::string worldFolder(const std::string& subPath = "") const;

  // The main thread's Lua state, where main-thread functions and callbacks live.
  VXLuaEnvironment& mainLua() { return *mainLua_; }
  // Registers a main-thread function that the logic thread may call (Lua text of a function value).
  void registerMainThreadFunction(const std::string& name, const std::string& functionCode);
  // A call record with the argument (Lua expression, "nil" for none) serialised in the main state and,
  // when `callbackCode` is not empty, a callback that stores what it receives in the global
  // `received[label]`.
  PendingFunctionCall* makeCall(const std::string& name, const std::string& argumentExpression,
                                const std::string& callbackLabel = "");
  // The global received[label] of the main state, as tostring gives it ("nil" when not called).
  std::string received(const std::string& label);

  MainEndOptions options;
  TestClientWorld world;
  int32_t animationBufferIndex = 0;  // the main thread's
  bool applyAnimationBatches = true;
  // The physics queries' snapshot the client world fills; each pump takes a filled buffer (and so
  // frees the other) while `returnSnapshots` is set, as the main thread's fixed step does.
  PhysicsSnapshot queries;
  bool returnSnapshots = true;
  // Whether pumpUntil posts updates without payload before the client world is made.
  bool drainUpdates = true;
  bool clientWorldMade = false;

 private:
  void handle(LogicThreadMessage& message);
  std::string describe(const LuaRef& value);

  std::unique_ptr<VXLuaEnvironment> mainLua_;
  std::map<std::string, std::unique_ptr<VXLuaRef>> mainThreadFunctions_;
  std::unique_ptr<Logic> logic_;
  mutable std::mutex mutex_;
  std::vector<ReceivedOutput> outputs_;
};

}  // namespace logic_test
