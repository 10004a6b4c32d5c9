#pragma once
// The main thread's side of one world being played.
//
// The application makes a World through the factory of makeWorldFactory when a new, saved or
// remote world is to be played, starts it at once (startNewWorld, startSavedWorld or
// startRemoteWorld: each creates the logic interface and starts the logic side), and destroys it
// when the player leaves. In between a world becomes playable in a fixed sequence:
//
//   construction -> logic side started -> applyWorldInfo (the server's world information, through
//   the logic interface) -> readyToLoadWorld (the logic thread is ready; the application rebuilds
//   its Lua environment) -> startLoading (arms the staged load) -> updateLoading once per fixed
//   step: stage 0 waits 11 steps, stage 1 opens the client settings database, reads the client
//   settings, places the audio listener and makes the lighting manager, stage 2 makes the
//   animation manager, the renderers, the particle manager and the physics queries, starts the
//   client world and the particle thread, makes the three world-space managers and registers the
//   scripts' classes -> loaded -> displayable (the terrain renderer has its first terrain frame
//   and the logic thread said the world is ready to show).
//
// Once loaded, each fixed step (update, WorldUpdate.cpp) posts one frame record to the logic
// thread; while displayable it first advances the scene: the world-space models' snapshots, the
// physics snapshot, the local player, the audio listener, the clocks and the sun, the world-space
// views and the particle thread's exchange.
//
// The world owns the logic interface (its link to the logic thread), the local player, the client
// settings database and every component of the staged load. The destructor stops the logic
// thread first (destroying the logic interface joins it), then frees what the staged load made,
// whatever stage it reached, the particle thread with its manager.
//
// Server data are checked before they are used: applyWorldInfo refuses a world identifier that is
// not 40 lower-case hexadecimal digits, a terrain level reduction outside [1, 15] and times and
// speeds that are not finite, with an "ERROR:" line naming the field; it then applies nothing and
// sets connectionLost_ with a JoinRefusal that says why, so that the application drops the world
// and tells the player. startLoading of a world without accepted world information arms nothing
// and makes nothing (no settings database outside a world folder); the world goes the same way.
//
// A stage that the device cannot hold (a DeviceMemoryError: at a large render resolution the
// world's targets and textures may not fit) gives the load up: the stage's error is logged and
// kept in loadFailure_, no further stage runs, and the application drops the world. The
// destructor frees what the stages made, as for a world left while loading.
//
// The members named in the design of the world keep their names; the few that share a name with
// an operation of ApplicationWorld carry a trailing underscore (loaded_, connectionLost_, ...).
//
// Threads: main thread only. The logic thread reaches the world only through the logic
// interface's queues.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "logic/ClientWorldInterface.h"
#include "render/SSAOWorld.h"
#include "scene/ApplicationWorld.h"
#include "server/ServerProtocol.h"

class AnimationManager;
class Database;
class DatabaseEnvironment;
class GameObjectRenderer;
class ImageDecodeAhead;
class LightingManager;
class LocalPlayer;
class LogicInterface;
class ParticleManager;
class PhysicsQueries;
class SkyRenderer;
class TerrainRenderer;
class WorldUIObjectManager;
class WorldUITerrainMeshRenderer;
class WorldUIViewManager;
class VXLuaModule;
class VXLuaRef;
class WorldHost;
class WorldSources;
struct ClientWorldInfo;
struct JoinRefusal;

class World : public ApplicationWorld, public SSAOWorld {
 public:
  // Stores the links and arguments, sets the initial values below, takes "mainThread/loadState"
  // from the environment and makes cubeProjectionMatrix. `host` and `clientWorlds` are what the
  // factory was given: the application's answers and the maker of the logic thread's client world.
  World(WorldHost* host, const ApplicationWorldArguments& arguments, ClientWorldFactory clientWorlds = {});
  ~World() override;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // ---- Starting the logic side ----

  // A remote world: "setLoadState"("connectingToServer"), the logic interface (marked remote),
  // then Logic::connect.
  void connectToServer(const std::string& address, const std::string& port, const WorldLogicSettings& settings);
  // Makes logicInterface with this world's player, LAN flag and the given application settings.
  void createLogicInterface(const WorldLogicSettings& settings);
  // The server's world information. False, with nothing applied and connectionLost_ set, when a
  // field is refused (logged).
  bool applyWorldInfo(const ClientWorldInfo& info);
  // One step of the staged load (called by update while armed and not loaded). Stage 2 lets the
  // exceptions of its components pass (a particle thread that cannot start, a terrain level count
  // the renderer refuses); what it made until then goes with the world.
  void updateLoading();
  // The main thread's half of the physics snapshot exchange: takes at most one filled snapshot the
  // logic thread queued and frees the other buffer. Nothing before the physics queries exist.
  void swapPhysicsQuerySnapshot();
  // The script classes "MainThreadObjectInfo" and "World" (WorldLua.cpp), then the hand-over to
  // "mainThread/world" ("setBridge" with this world, the initial world data and the VR flag) and
  // the welcome message to "mainThread/loadState"; releases initialWorldDataRef. Called once, at
  // the end of the staged load's second stage.
  void registerLua();

  // ---- Matrices (WorldMatrices.cpp) ----

  // projectionMatrix from the host's field of view and the screen record's render size.
  void updateProjectionMatrix() override;
  // shadowMatrices for a camera `heightAboveTerrain` above the terrain.
  void updateShadowMatrices(double heightAboveTerrain);
  // shadowCentre, shadowLightDirection and shadowCentreDirection for a camera at `position`.
  void updateShadowFrame(const glm::dvec3& position, double heightAboveTerrain);
  // reflectionMatrix and reflectionPlaneMatrix for the up direction `n` (unit length).
  void updateReflectionMatrices(const glm::dvec3& n);

  // ---- Rays (WorldRays.cpp); the answers of the scripts' functions of the same names ----

  glm::dvec3 getRayDirectionForScreenFraction(const glm::dvec2& fraction) const;
  glm::dvec3 getPointerRayStartForPlayerAtPosition(const glm::dvec3& position) const;
  glm::dvec3 getPointerRayStart() const;
  glm::dvec3 getPointerRayDirection() const;
  double getPointerLocalZRotation() const;
  glm::dvec3 getPointerRayStartUISpace() const;
  glm::dvec3 getPointerRayDirectionUISpace() const;
  glm::dvec3 getTeleportRayStart() const;
  glm::dvec3 getTeleportRayDirection() const;
  glm::dvec3 getRealPlayerLookDirection() const;
  glm::dvec3 getRealPlayerHeadPos() const;
  glm::dvec3 getHeadDirectionUISpace() const;
  glm::dvec3 getHeadPositionUISpace() const;
  glm::dvec3 getHeadOffset() const;

  // ---- ApplicationWorld ----

  void startSavedWorld(const std::string& worldID, const WorldLogicSettings& settings) override;
  void startRemoteWorld(const std::string& address, const std::string& port,
                        const WorldLogicSettings& settings) override;
  void startNewWorld(const NewWorldRequest& request, const WorldLogicSettings& settings) override;
  bool connectionLost() const override { return connectionLost_; }
  int connectionLostReason() const override { return connectionLostReason_; }
  const JoinRefusal* joinRefusal() const override { return joinRefusal_.get(); }
  std::string loadFailure() const override { return loadFailure_; }
  bool loaded() const override { return loaded_; }
  bool isDisplayable() const override;
  bool frameDataWaiting() const override;
  // The first stage's step (the lighting manager) and the second's (the renderers).
  bool longLoadStepNext() const override { return loadFailure_.empty() && (loadStage == 1 || loadStage == 2); }
  bool readyToLoadWorld() const override { return readyToLoadWorld_; }
  std::string worldID() const override { return worldID_; }
  std::vector<std::string> worldModNames() const override;
  int32_t typeMapIndex() const override { return typeMapIndex_; }
  uint32_t worldSeedHash() const override { return static_cast<uint32_t>(worldSeed); }
  glm::dmat3 interpolatedPlayerRotation() const override;
  WorldUIObjectManager* uiObjectManager() const override { return uiObjectManager_.get(); }
  bool multiSamplingEnabled() const override { return multiSamplingEnabled_; }
  void setMultiSamplingEnabled(bool enabled) override { multiSamplingEnabled_ = enabled; }
  bool allowLanConnections() const override { return allowLanConnections_; }
  void setAllowLanConnections(bool allowed) override;
  // Replaces the environment, generator and cache, seeds the generator with worldSeed, makes the
  // local player from the deserialised initial world data and arms the staged load.
  void startLoading(VXLuaEnvironment* luaEnvironment, RandomNumberGenerator* randomGenerator,
                    VXCache* cache) override;
  // One fixed step (WorldUpdate.cpp): the logic interface's step; while armed and not loaded one
  // step of the staged load; once loaded the scene's advance while displayable (else the loading
  // time grows) and the frame record to the logic thread.
  void update(double dt) override;
  // The frame's share (WorldFrame.cpp). Before the main pass, only for a loaded world: the
  // reflection resources (the particle manager's last), the local player's interpolation, the next
  // terrain frame, the shadow matrices and frame, the world views and the world-space interface's
  // uploads, the logic thread's object batches, then the lighting manager's passes (shadows first:
  // the shadow map leaves its attachment layout before any pass samples it).
  void renderOffscreenPasses(FrameCommandBuffers& frame, double interpolation, double dt) override;
  // Only for a displayable world: the depth pre-pass, the colour pass, then the world views,
  // farthest first.
  void renderMainPass(FrameCommandBuffers& frame, int eye) override;
  // The water reflection: the mirrors about the local player's up direction, then pass type 2.
  // Nothing unless the world is displayable. Called by the lighting manager inside the reflection
  // target's pass.
  void renderReflectionPass(FrameCommandBuffers& frame, int eye);
  // The scene for one pass type (0 main colour, 1 environment cube, 2 water reflection, 3 depth
  // pre-pass) into the pass the caller has begun: objects, terrain with its sea (the reflection
  // draws objects only while sea is drawn near the camera), the sky except in the depth pre-pass,
  // the early particle groups, decals, and in the colour pass transparent objects, the UI terrain
  // meshes and the UI shader meshes; the other particle groups last. Particles only at map mode 0
  // and never in the depth pre-pass. `instance` is the drawable instance (0), `eye` the set
  // family of stereo drawables.
  void renderScenePass(FrameCommandBuffers& frame, int32_t passType, int32_t instance, int32_t eye);
  // The deepest terrain level whose sea has vertices, scanning from the deepest level down to 6;
  // 6 when none has (or there is no terrain renderer).
  int32_t deepestSeaLevel() const;
  // Only for a loaded world: "preUBOUpdate" of the player's module first, then the blocks of the
  // world views, the world-space interface, the sky (0, 2 while it has a reflection drawable, 1),
  // the terrain, the objects and, at map mode 0, the particles (0, 2, 1), from the eye (in VR the
  // tracked head).
  void updateUniformBuffers(FrameCommandBuffers& frame) override;

  // ---- SSAOWorld ----

  bool ssaoSetting() const override { return ssaoEnabled; }
  glm::dmat4 projectionForSSAO() const override { return projectionMatrix; }

  // ---- Links to the application (not owned) ----

  WorldHost* host;
  VXLuaEnvironment* luaEnvironment;
  VXCache* cache;
  VRState* vrState;
  ScreenInfo* screenInfo;
  VXAudio* audio;
  RandomNumberGenerator* randomGenerator;
  ClientWorldFactory clientWorldFactory;

  // ---- Identity and server data ----

  std::string playerID;
  uint64_t clientID = 0;
  std::string worldID_;
  std::string worldName;
  std::string seedText;
  int32_t worldSeed = 0;
  std::vector<ModNameAndVersion> worldMods;
  int32_t typeMapIndex_ = 0;
  int32_t terrainLevelReduction = 0;
  int32_t maxSubdivisionLevel = 0;
  std::string worldGenOptions;
  std::string initialWorldData;
  std::unique_ptr<VXLuaRef> initialWorldDataRef;
  bool isNewWorld = false;
  bool allowLanConnections_ = false;
  bool multiSamplingEnabled_ = false;
  bool connectionLost_ = false;
  uint8_t connectionLostReason_ = 0;
  // Set by the logic interface when the logic thread is ready for the world to load; cleared by
  // startLoading.
  bool readyToLoadWorld_ = false;
  // Why the logic thread refused the world (kept when it came before loading), or why this world
  // refused the server's world information, for the application to present.
  std::unique_ptr<JoinRefusal> joinRefusal_;
  // Set once applyWorldInfo accepted the server's world information.
  bool worldInfoApplied = false;
  // Drops the world as a refused join: connectionLost_, with `reason` for the player unless a
  // refusal is kept already (the first reason is the one shown).
  void refuseWorld(const std::string& reason);
  // The error of the stage the device could not hold; "" otherwise.
  std::string loadFailure_;

  // ---- Time, sky and weather ----

  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedMultiplierIndex = 1;
  double sunRotationSpeed = 0.004;
  double yearSpeed = 0.001;
  bool globalTimeZone = false;
  double sunRotation = 0.0;
  double smoothedSunRotation = 0.0;
  double sunDeclination = 0.0;
  glm::dvec3 sunDirection{0.0};
  double cloudCover = 0.0;
  double windStrength = 0.1;
  double animationTime = 0.0;
  double windAnimationTime = 0.0;
  double loadingTime = 0.0;
  bool terrainGenerationLogged = false;
  // Shared so that its caller holds it through the call: a script may replace it from inside.
  std::shared_ptr<VXLuaRef> speedMultiplierChangedFunction;

  // ---- Render settings ----

  double renderDistance = 0.0;
  double renderDistanceFactor = 0.0;
  int32_t decalRenderDistanceLevel = 3;
  double decalRenderDistance = 0.0;
  double brightness = 0.5;
  int32_t animatedObjectsCount = 5;
  bool ssaoEnabled = false;
  bool highQualityWater = false;
  bool renderOceans = false;
  int32_t dataDisplay = 0;
  int32_t mapMode = -1;
  int32_t animationBufferIndex = 0;
  bool pointerActive = true;
  bool teleportActive = false;
  double pointerLengthMeters = 100.0;
  bool pointerIntersection = true;
  glm::dvec3 teleportPos{0.0};
  bool teleportIntersection = false;

  // ---- Frame state ----

  glm::dvec3 shadowCentre{0.0};
  glm::dvec3 shadowLightDirection{0.0};
  glm::dvec3 shadowCentreDirection{0.0};
  glm::dmat4 shadowMatrices[5]{glm::dmat4(0.0), glm::dmat4(0.0), glm::dmat4(0.0), glm::dmat4(0.0), glm::dmat4(0.0)};
  glm::dmat4 reflectionMatrix{0.0};
  glm::dmat4 reflectionPlaneMatrix{0.0};
  glm::dmat4 cubeProjectionMatrix{0.0};
  glm::dmat4 projectionMatrix{0.0};

  // ---- Loading ----

  bool loadArmed = false;
  int32_t loadStage = 0;
  int32_t loadStageCounter = 0;
  bool loaded_ = false;
  VXLuaModule* loadStateModule = nullptr;  // "mainThread/loadState", held by the environment
  // The renderers' image files, decoded on a thread of their own from the start of the load while
  // its first stage waits; the second stage's textures take them from here (through the cache),
  // and what is left goes at its end or with the world.
  std::unique_ptr<ImageDecodeAhead> imagesDecodedAhead;
  // What the second stage would otherwise wait for on the main thread, done on a thread of its
  // own from the start of the load: the client terrain's first blocks of memory faulted in
  // (TerrainFaceStore::prepareFirstBlocks) and the process registered for the particle thread's
  // process barrier (a kernel grace period of milliseconds, once per process). Waited for when
  // the second stage begins, and by the destructor.
  std::thread stageTwoPreparing;

  // ---- Owned components, in the order of creation ----

  // The answers the particle manager and the physics queries read of this world (made by the
  // constructor; see WorldSources.h for why they are not the world's own functions).
  std::unique_ptr<WorldSources> sources;

  std::unique_ptr<LogicInterface> logicInterface;
  std::unique_ptr<LocalPlayer> localPlayer;
  std::unique_ptr<DatabaseEnvironment> settingsEnvironment;
  std::unique_ptr<Database> clientWorldSettingsDatabase;
  // Made in stage 1 (and freed by the destructor whatever stage the load reached).
  std::unique_ptr<LightingManager> lightingManager;
  std::unique_ptr<AnimationManager> animationManager;
  std::unique_ptr<SkyRenderer> skyRenderer;
  // Its first terrain frame is one condition of a displayable world.
  std::unique_ptr<TerrainRenderer> terrainRenderer;
  // The game objects; the staged load's second stage makes it, as it makes the rest below.
  std::unique_ptr<GameObjectRenderer> gameObjectRenderer;
  std::unique_ptr<ParticleManager> particleManager;
  std::unique_ptr<PhysicsQueries> physicsQueries;
  // The world-space interface. The UI object manager's member carries a trailing underscore: its
  // name is taken by the ApplicationWorld operation that answers it.
  std::unique_ptr<WorldUIObjectManager> uiObjectManager_;
  std::unique_ptr<WorldUITerrainMeshRenderer> uiTerrainMeshRenderer;
  std::unique_ptr<WorldUIViewManager> uiViewManager;

 private:
  // Stage 1, step 2: the table "values" of "mainThread/clientGameSettings".
  void readClientGameSettings();
  // Stage 2: the components in their order, the client world and the particle thread; ends loaded.
  void loadStage2();
  // The displayable scene's share of a fixed step, and the frame record every loaded step posts.
  void advanceScene(double dt);
  // The sun's declination and direction from the world time and the smoothed rotation.
  void placeSun();
  void postFrameInput();
  // The camera-to-world rotation of the interpolated pose, in single precision.
  glm::mat4 cameraToWorld() const;
  // P - N x playerHeightMeters x 2^-23.
  glm::dvec3 floorPosition() const;
};

// The reversed-depth projection with an infinite far plane and the Vulkan Y flip: columns
// (f / a, 0, 0, 0), (0, -f, 0, 0), (0, 0, 0, -1), (0, 0, 1000 / 2^23, 0), f = 1 / tanf(halfFovY)
// in single precision.
glm::dmat4 worldProjectionMatrix(float halfFovY, double aspect);

// The application's world factory: each world it makes answers to `host` and hands
// `clientWorlds` to its logic thread.
ApplicationWorldFactory makeWorldFactory(WorldHost* host, ClientWorldFactory clientWorlds = {});
