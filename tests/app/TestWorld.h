#pragma once
// A small real world for the application's tests: it implements the application's side of a
// world, records every call the application makes of it, in order, into a journal that outlives
// it, and turns loaded, displayable or disconnected when the test says (readiness to load is the
// application's own flag, readyToLoadWorld, which the test sets as the world's logic link would).

#include <memory>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/Controller.h"
#include "logic/LogicMessages.h"
#include "scene/ApplicationWorld.h"

namespace app_test {

class TestWorld;

struct WorldJournal {
  // Every call, oldest first: "made", "startSavedWorld(<id>)", "startRemoteWorld(<address>,
  // <port>)", "startNewWorld(<name>, <seed>, <options bytes>, <mod;mod>)", "startLoading",
  // "update(<dt>)", "renderOffscreenPasses", "renderMainPass(<eye>)", "updateUniformBuffers",
  // "updateProjectionMatrix", "setMultiSamplingEnabled(<bool>)", "setAllowLanConnections(<bool>)",
  // "post allow LAN", "post disallow LAN", "destroyed".
  std::vector<std::string> calls;
  TestWorld* current = nullptr;  // the living world, if any
  ApplicationWorldArguments arguments;  // of the last world made
  // The calls without the per-frame and per-step ones.
  std::vector<std::string> lifeCalls() const;
  int count(const std::string& call) const;
};

class TestWorld : public ApplicationWorld {
 public:
  TestWorld(std::shared_ptr<WorldJournal> journal, const ApplicationWorldArguments& arguments);
  ~TestWorld() override;

  void startSavedWorld(const std::string& worldID, const WorldLogicSettings& settings) override;
  void startRemoteWorld(const std::string& address, const std::string& port,
                        const WorldLogicSettings& settings) override;
  void startNewWorld(const NewWorldRequest& request, const WorldLogicSettings& settings) override;
  bool connectionLost() const override { return lost; }
  std::string loadFailure() const override { return failure; }
  const JoinRefusal* joinRefusal() const override { return refusal.get(); }
  int connectionLostReason() const override { return lostReason; }
  bool loaded() const override { return isLoaded; }
  bool isDisplayable() const override { return displayable; }
  bool frameDataWaiting() const override { return dataWaiting; }
  bool longLoadStepNext() const override { return longStepNext; }
  std::string worldID() const override { return id; }
  std::vector<std::string> worldModNames() const override { return mods; }
  int32_t typeMapIndex() const override { return typeMap; }
  uint32_t worldSeedHash() const override { return seedHash; }
  glm::dmat3 interpolatedPlayerRotation() const override { return rotation; }
  WorldUIObjectManager* uiObjectManager() const override { return nullptr; }
  bool multiSamplingEnabled() const override { return multiSampling; }
  void setMultiSamplingEnabled(bool enabled) override;
  bool allowLanConnections() const override { return lan; }
  void setAllowLanConnections(bool allowed) override;
  void startLoading(VXLuaEnvironment* environment, RandomNumberGenerator* generator, VXCache* cache) override;
  void update(double dt) override;
  void renderOffscreenPasses(FrameCommandBuffers& frame, double interpolation, double dt) override;
  void renderMainPass(FrameCommandBuffers& frame, int eye) override;
  void updateUniformBuffers(FrameCommandBuffers& frame) override;
  void updateProjectionMatrix() override;

  std::shared_ptr<WorldJournal> journal;
  bool lost = false;
  int lostReason = 0;
  std::unique_ptr<JoinRefusal> refusal;  // set with `lost` for a refused join
  std::string failure;  // the load given up, as loadFailure reports it
  bool isLoaded = false;
  bool displayable = false;
  bool dataWaiting = false;
  bool longStepNext = false;
  // When positive, counts the updates down; the one that reaches 0 turns longStepNext on (a load
  // step whose successor is the long one).
  int updatesBeforeLongStep = 0;
  std::string id;
  std::vector<std::string> mods;
  int32_t typeMap = 0;
  uint32_t seedHash = 0;
  glm::dmat3 rotation{1.0};
  bool multiSampling = false;
  bool lan = false;
  bool hasLogicLink = false;
  WorldLogicSettings logicSettings;
  // What startLoading handed over.
  VXLuaEnvironment* loadingEnvironment = nullptr;
  RandomNumberGenerator* loadingGenerator = nullptr;
  VXCache* loadingCache = nullptr;

 private:
  void record(const std::string& call) { journal->calls.push_back(call); }
};

// From now on the controller makes TestWorlds that write into the returned journal; the saved
// world kWorldID is written (writeLoadableWorld), so that "loadWorld" of it is accepted.
std::shared_ptr<WorldJournal> installTestWorlds(Controller& controller);

// A saved world folder that "loadWorld" accepts: "info.json" (named `name`), the server's
// database "serverdb" and the world database "worlddb" with its world record; what was there
// before is replaced. Returns the folder.
std::string writeLoadableWorld(const Controller& controller, const std::string& worldID,
                               const std::string& name = "Test World");

// A world identifier the application accepts.
inline const std::string kWorldID = "0123456789abcdef0123456789abcdef01234567";

// Tests of the application's frame and the world's life on the process's Controller: the frame
// and step timers run on a fake clock (one fixed step per frame()), test worlds are installed, and
// the controller module's calls are taken fresh. TearDown brings the application back to the menu
// without a world (rebuilding the Lua side when a world had been there) and restores real timers.
class WorldTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // One frame in which exactly one fixed step is due.
  void frame();
  // Lua text in the current main-thread environment, whose global "controller" is the Controller
  // (vec2 and vec3 are the scripts' vector constructors).
  void lua(const std::string& code);
  std::string eval(const std::string& expression);
  // The living test world (fails the test when there is none).
  TestWorld& world();
  // Requests the saved world kWorldID and runs frames until it exists.
  void makeWorld();

  FakeClock clock;
  std::shared_ptr<WorldJournal> journal;
};

}  // namespace app_test
