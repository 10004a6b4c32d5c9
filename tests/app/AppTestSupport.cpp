#include "app/AppTestSupport.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/EventManager.h"
#include "app/PlayerStorage.h"
#include "app/TestWorld.h"
#include "common/ProcessSupport.h"
#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/MessageBox.h"
#include "render/ScreenInfo.h"
#include "render/memory/MemoryAllocator.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/VXView.h"

extern char** environ;

namespace app_test {
namespace {

std::atomic<int> messageCount{0};
std::mutex messagesMutex;
std::string& messages() {
  static std::string text;
  return text;
}

// Every validation or performance message counts, and every error; the loader's general notes
// (such as the one naming the layers it adds) do not.
VKAPI_ATTR VkBool32 VKAPI_CALL countMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT type,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  const VkDebugUtilsMessageTypeFlagsEXT counted =
      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  if (!(type & counted) && !(severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)) return VK_FALSE;
  messageCount++;
  std::lock_guard lock(messagesMutex);
  messages() += std::string(data && data->pMessage ? data->pMessage : "") + "\n";
  return VK_FALSE;
}

// Before any Vulkan call: the validation layer on, every message it sends counted.
struct ValidationSetup {
  ValidationSetup() {
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    VulkanContext::setDebugMessengerCallback(countMessage, nullptr);
  }
};
const ValidationSetup validationSetup;

bool startUpRunning = false;

// ---- The controller module's probe in every main-thread environment ----

std::mutex probeMutex;
std::vector<std::string>& probeCalls() {
  static std::vector<std::string> calls;
  return calls;
}
std::vector<std::string>& stepActions() {
  static std::vector<std::string> actions;
  return actions;
}

int recordProbeCall(lua_State* L) {
  std::lock_guard lock(probeMutex);
  probeCalls().push_back(luaL_checkstring(L, 1));
  return 0;
}

int takeStepAction(lua_State* L) {
  std::lock_guard lock(probeMutex);
  if (stepActions().empty()) return 0;
  lua_pushstring(L, stepActions().front().c_str());
  stepActions().erase(stepActions().begin());
  return 1;
}

const char* kProbe = R"(
local target = vxrequire('mainThread/controller')
local function describe(v)
  local t = type(v)
  if t == 'number' then return string.format('%.17g', v) end
  if t == 'string' then return string.format('%q', v) end
  if t == 'table' then
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for i, k in ipairs(keys) do parts[i] = tostring(k) .. '=' .. describe(v[k]) end
    return '{' .. table.concat(parts, ', ') .. '}'
  end
  if t == 'userdata' then return 'userdata' end
  return tostring(v)
end
for _, name in ipairs({'setBridge', 'gameStateChanged', 'presentConnectionLostAlert', 'presentWorldLoadFailure'}) do
  local original = target[name]
  target[name] = function(self, ...)
    local parts = {}
    for i = 1, select('#', ...) do parts[i] = describe((select(i, ...))) end
    __appTestRecord(name .. '(' .. table.concat(parts, ', ') .. ')')
    return original(self, ...)
  end
end
local originalUpdate = target.update
target.update = function(self, dt)
  local action = __appTestTakeStepAction()
  if action then assert(loadstring(action))(self.bridge) end
  return originalUpdate(self, dt)
end
__appTestProbeUpdate = target.update
)";

bool gameInterfaceShown = false;

// The game's interface modules as modules that show nothing.
const char* kQuietInterface = R"(
package.loaded['mainThread/ui/interface'] = { start = function() end, showForState = function() end }
package.loaded['mainThread/ui/mainMenu'] = { presentConnectionLost = function() end, presentLoadFailure = function() end }
)";

void installControllerProbe() {
  addLuaEnvironmentSetup(LuaSetupPoint::Services, [](VXLuaEnvironment& environment) {
    if (environment.name() != "MainThread") return;
    lua_State* L = environment.state();
    lua_register(L, "__appTestRecord", &recordProbeCall);
    lua_register(L, "__appTestTakeStepAction", &takeStepAction);
    if (!gameInterfaceShown && !environment.runString(kQuietInterface)) {
      std::fprintf(stderr, "The quiet interface could not be installed\n");
    }
    if (!environment.runString(kProbe)) std::fprintf(stderr, "The controller probe could not be installed\n");
  });
}

std::string escapeLine(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

std::string unescapeLine(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      plain += text[i + 1] == 'n' ? '\n' : text[i + 1];
      ++i;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

}  // namespace

void report(const std::string& key, const std::string& value) {
  const char* path = std::getenv("PELMORA_APP_CHILD_REPORT");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << key << '=' << escapeLine(value) << '\n';
}

void showGameInterface(bool shown) { gameInterfaceShown = shown; }

int validationMessageCount() { return messageCount.load(); }

std::string validationMessages() {
  std::lock_guard lock(messagesMutex);
  return messages();
}

namespace {

// The screen mode the shared Controller started in.
struct StartScreen {
  int resolutionType = 0;
  int windowMode = 0;
  glm::ivec2 renderResolution{0};
};

StartScreen& startScreen() {
  static StartScreen screen;
  return screen;
}

}  // namespace

Controller& sharedController() {
  static Controller* shared = [] {
    // A start-up failure ends the process with code 0, which would read as a passing test.
    std::atexit([] {
      if (startUpRunning) {
        std::fprintf(stderr, "The application's start-up ended the test process\n");
        std::_Exit(1);
      }
    });
    installControllerProbe();
    startUpRunning = true;
    auto* controller = new Controller();
    startUpRunning = false;
    startScreen() = {controller->resolutionType, controller->windowMode, controller->renderResolution};
    // The controller lives until the process ends, as in the application; its Lua state is
    // closed at exit, so that the engine values the scripts hold are destroyed (the leak checker
    // cannot see into the Lua heap). Nothing calls into the scripts after the tests.
    std::atexit([] {
      Controller& c = sharedController();
      // The views hold handles in the state: they go first.
      c.mainView = nullptr;
      c.rootView.reset();
      c.luaEnvironment.reset();
    });
    return controller;
  }();
  return *shared;
}

namespace {

// Set while the test itself pushes an event (the filter runs inside SDL_PushEvent, on the pushing
// thread).
thread_local bool pushingOwnEvent = false;

// Lets through whatever the test pushes and, from the X server, all but the pointer and the focus.
int SDLCALL keepOutsidePointer(void*, SDL_Event* event) {
  if (pushingOwnEvent) return 1;
  switch (event->type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      return 0;
    case SDL_WINDOWEVENT:
      switch (event->window.event) {
        case SDL_WINDOWEVENT_ENTER:
        case SDL_WINDOWEVENT_LEAVE:
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
        case SDL_WINDOWEVENT_TAKE_FOCUS:
          return 0;
        default:
          return 1;
      }
    default:
      return 1;
  }
}

}  // namespace

int pushEvent(SDL_Event event) {
  pushingOwnEvent = true;
  const int result = SDL_PushEvent(&event);
  pushingOwnEvent = false;
  return result;
}

void AppTest::SetUp() {
  messagesAtStart = validationMessageCount();
  sharedController();
  SDL_SetEventFilter(keepOutsidePointer, nullptr);
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void AppTest::useStartScreen() {
  Controller& c = controller();
  const StartScreen& start = startScreen();
  if (c.resolutionType != start.resolutionType || c.windowMode != start.windowMode ||
      c.renderResolution != start.renderResolution) {
    c.resolutionType = start.resolutionType;
    c.pendingWindowMode = start.windowMode;
    c.applyScreenMode(start.renderResolution);
    // The window takes its size through the X server; frames recreate the swapchain for it.
    for (int i = 0; i < 100; ++i) {
      c.frame(0.0);
      int width = 0, height = 0;
      SDL_GetWindowSize(c.window, &width, &height);
      if (glm::ivec2(width, height) ==
          glm::ivec2(int(c.screenInfo->windowWidth), int(c.screenInfo->windowHeight))) {
        break;
      }
      SDL_Delay(10);
    }
  }
  // A pointer switch still pending (the scripts of a rebuild show the pointer) centres the
  // pointer at the next pump, and the X server's motion for that comes a pump later: both happen
  // now. So do the server's events for a changed window (crossings, motion).
  if (c.eventManager->relativeModeChangePending) c.eventManager->pollEvents();
  for (int quiet = 0, i = 0; quiet < 3 && i < 50; ++i) {
    SDL_Delay(5);
    SDL_PumpEvents();
    quiet = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0 ? 0 : quiet + 1;
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  c.eventManager->motionPending = false;
  c.eventManager->relativeMotion = glm::dvec2(0.0);
}

void AppTest::TearDown() {
  SDL_SetEventFilter(nullptr, nullptr);
  EXPECT_EQ(validationMessageCount(), messagesAtStart) << validationMessages();
  // The suite's next test finds the module functions the engine calls as they were.
  if (VXLuaEnvironment* environment = controller().luaEnvironment.get()) restoreRecordedCalls(*environment);
}

void recordCalls(VXLuaEnvironment& environment, const std::string& modulePath,
                 const std::vector<std::string>& names) {
  std::string text =
      "__calls = __calls or {}\n"
      "local function describe(v)\n"
      "  if type(v) == 'number' then return string.format('%.17g', v) end\n"
      "  return tostring(v)\n"
      "end\n"
      "local target = vxrequire('" + modulePath + "')\n"
      "__recordedOriginals = __recordedOriginals or {}\n"
      "local originals = __recordedOriginals[target] or {}\n"
      "__recordedOriginals[target] = originals\n";
  for (const std::string& name : names) {
    // The function of before the first recorder is the one to restore; `false` stands for none.
    text += "if originals['" + name + "'] == nil then\n"
            "  local original = rawget(target, '" + name + "')\n"
            "  if original == nil then original = false end\n"
            "  originals['" + name + "'] = original\n"
            "end\n"
            "target['" + name + "'] = function(self, ...)\n"
            "  local parts = {}\n"
            "  for i = 1, select('#', ...) do parts[i] = describe((select(i, ...))) end\n"
            "  __calls[#__calls + 1] = '" + name + "(' .. table.concat(parts, ', ') .. ')'\n"
            "end\n";
  }
  scripting_test::run(environment, text);
}

void restoreRecordedCalls(VXLuaEnvironment& environment) {
  scripting_test::run(environment,
                      "for target, originals in pairs(__recordedOriginals or {}) do\n"
                      "  for name, original in pairs(originals) do\n"
                      "    if original == false then original = nil end\n"
                      "    rawset(target, name, original)\n"
                      "  end\n"
                      "end\n"
                      "__recordedOriginals = nil\n"
                      "__calls = nil");
}

std::vector<std::string> takeCalls(VXLuaEnvironment& environment) {
  std::string joined = scripting_test::eval(
      environment, "(function() local t = __calls or {}; __calls = {}; return table.concat(t, '\\n') end)()");
  std::vector<std::string> calls;
  std::istringstream lines(joined);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

std::vector<std::string> takeControllerCalls() {
  std::lock_guard lock(probeMutex);
  std::vector<std::string> calls;
  calls.swap(probeCalls());
  return calls;
}

void runInNextStep(const std::string& code) {
  std::lock_guard lock(probeMutex);
  stepActions().push_back(code);
}

void dropStepActions() {
  std::lock_guard lock(probeMutex);
  stepActions().clear();
}

std::string mainLog() { return pelmora_test::fileContents(getSavePath("mainLog.log")); }
bool mainLogContains(const std::string& text) { return mainLog().find(text) != std::string::npos; }

ChildHome::ChildHome() : home(pelmora_test::makeTempDir("pelmora-app-child")) {
  saveFolder = home + "/dorvanquill/pelmora/";
}

int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputPath) {
  return pelmora_test::spawnProcess(program, arguments, environment, outputPath);
}

std::string binaryFolder() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

StartedChild startChild(const std::string& mode, const std::string& home,
                        const std::vector<std::string>& environment) {
  StartedChild child;
  const std::string folder = pelmora_test::makeTempDir("pelmora-app-report");
  child.reportPath = folder + "/report.txt";
  child.outputPath = folder + "/output.txt";
  std::vector<std::string> changes = {"PELMORA_APP_CHILD=" + mode, "PELMORA_APP_CHILD_REPORT=" + child.reportPath,
                                      "PELMORA_KEEP_XDG_DATA_HOME=1", "XDG_DATA_HOME=" + home};
  changes.insert(changes.end(), environment.begin(), environment.end());
  child.pid = spawnProcess(std::filesystem::canonical("/proc/self/exe").string(),
                           {"--gtest_filter=AppChild.Run"}, changes, child.outputPath);
  return child;
}

std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(pelmora_test::fileContents(path));
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = unescapeLine(line.substr(equals + 1));
  }
  return values;
}

bool waitForChild(StartedChild& child, ChildResult& result, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        pelmora_test::scaledWait(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  int status = 0;
  while (true) {
    pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.output = pelmora_test::fileContents(child.outputPath);
  std::istringstream lines(pelmora_test::fileContents(child.reportPath));
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = unescapeLine(line.substr(equals + 1));
    if (key == "box") result.messageBoxes.push_back(value);
    else result.report[key] = value;
  }
  return true;
}

ChildResult runChild(const std::string& mode, const std::string& home, const std::vector<std::string>& environment) {
  StartedChild child = startChild(mode, home, environment);
  ChildResult result;
  EXPECT_GT(child.pid, 0);
  if (child.pid <= 0) return result;
  if (!waitForChild(child, result, 60.0)) {
    kill(child.pid, SIGKILL);
    waitForChild(child, result, 10.0);
    ADD_FAILURE() << "the child in mode " << mode << " did not end";
  }
  return result;
}

// One field of the allocator's budget, summed over the heaps.
static uint64_t budgetTotal(Controller& c, VkDeviceSize VmaBudget::*field) {
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
  vmaGetBudget(c.vulkanContext->vmaAllocator, budgets);
  uint64_t total = 0;
  for (const VmaBudget& budget : budgets) total += budget.*field;
  return total;
}

uint64_t deviceMemoryInUse(Controller& c) { return budgetTotal(c, &VmaBudget::blockBytes); }

uint64_t deviceMemoryAllocated(Controller& c) { return budgetTotal(c, &VmaBudget::allocationBytes); }

}  // namespace app_test

// ---- The child's side ----

namespace {

// Leaves the process unable to raise a thread's priority: the calling thread back at the normal
// priority (a parent that raised its own passes it on), no soft nice limit, and no CAP_SYS_NICE
// (which root has) in its effective capabilities.
void forbidRaisingThePriority() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_NICE, &none);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  syscall(SYS_capset, &header, data);
}

// A value the scripts hold to the end of the process, in the main-thread Lua state of the moment:
// its finalizer, which runs only when that state is closed, reports "scriptValueFinalized".
void holdScriptValueToTheEnd(Controller& controller) {
  lua_State* L = controller.luaEnvironment->state();
  lua_pushcfunction(L, [](lua_State*) {
    app_test::report("scriptValueFinalized", "1");
    return 0;
  });
  lua_setglobal(L, "reportFinalized");
  scripting_test::run(*controller.luaEnvironment,
                      "heldToTheEnd = newproxy(true)\ngetmetatable(heldToTheEnd).__gc = reportFinalized");
}

// Runs only in a child started by app_test::startChild, in the mode it names:
//   start    the start-up, then the process ends without a quit (as a crash would leave it)
//   quit     the start-up, then the main loop until the quit event it pushed
//   hold     the start-up, then waits to be killed
//   exitToDesktop  the start-up, a world, then "exitToDesktop" from the scripts
//   quitWithWorld  the start-up, a world, then the main loop until the quit event it pushed
//   migrate  only the legacy layout's migration for PELMORA_APP_CHILD_PLAYER
//   displayChanges  the start-up, then the display changes of playDisplayChanges
//   menuSettings  the start-up; reports the volume and field of view the scripts see, and with
//            PELMORA_APP_CHILD_CHANGE set changes both on the menu's settings screen with the keys
//            a player would press and reports them again; then quits through the main loop
// Before quit, exitToDesktop and quitWithWorld end the process, the scripts hold a value whose
// finalizer reports (holdScriptValueToTheEnd); quit and quitWithWorld end after the loop as the
// process entry does.
TEST(AppChild, Run) {
  const char* mode = std::getenv("PELMORA_APP_CHILD");
  if (!mode) GTEST_SKIP() << "run by the start-up tests in a child process";
  const std::string modeText = mode;
  platform::setMessageBoxHook([](platform::MessageBoxKind, const std::string& title, const std::string& text) {
    app_test::report("box", title + "|" + text);
  });
  if (modeText == "migrate") {
    openThreadLog(getSavePath("mainLog.log"));
    migrateLegacyPlayerLayout(std::getenv("PELMORA_APP_CHILD_PLAYER"));
    return;
  }
  if (std::getenv("PELMORA_APP_CHILD_NO_PRIORITY")) forbidRaisingThePriority();
  Controller* controller = new Controller();
  app_test::report("playerID", controller->playerID);
  app_test::report("exitedCleanlyLastRun", controller->exitedCleanlyLastRun ? "true" : "false");
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ";") + item;
    return text;
  };
  app_test::report("additionalModSearchPaths", joined(controller->additionalModSearchPaths));
  app_test::report("modManagerExtraFolders", joined(controller->modManager->extraModFolders()));
  if (modeText == "hold") {
    app_test::report("ready", "true");
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (modeText == "exitToDesktop" || modeText == "quitWithWorld") {
    // A world made as the scripts would request it; the report says whether it was destroyed.
    static std::shared_ptr<app_test::WorldJournal> journal;
    journal = app_test::installTestWorlds(*controller);
    controller->loadWorld(app_test::kWorldID);
    for (int i = 0; i < 100 && !journal->current; ++i) controller->frame(0.0);
    app_test::report("worldMade", journal->current ? "1" : "0");
    if (modeText == "exitToDesktop") {
      std::atexit([] { app_test::report("worldDestroyed", std::to_string(journal->count("destroyed"))); });
      holdScriptValueToTheEnd(*controller);
      vxbind::setGlobal(controller->luaEnvironment->state(), "controller", controller);
      controller->luaEnvironment->runString("controller:exitToDesktop()");
      app_test::report("returned", "1");
      return;
    }
    holdScriptValueToTheEnd(*controller);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    app_test::pushEvent(quit);
    app_test::report("loop", std::to_string(runMainLoop(*controller)));
    app_test::report("worldDestroyed", std::to_string(journal->count("destroyed")));
    controller->closeMainThreadLua();  // as the process entry ends
    return;
  }
  if (modeText == "displayChanges") {
    app_test::playDisplayChanges(*controller);
    return;
  }
  if (modeText == "menuSettings") {
    VXLuaEnvironment& environment = *controller->luaEnvironment;
    vxbind::setGlobal(environment.state(), "controller", controller);
    auto settings = [&](const std::string& when) {
      app_test::report("volume" + when,
                       scripting_test::eval(environment, "string.format('%g', vxrequire('mainThread/audio').bridge.overallVolume)"));
      app_test::report("fov" + when,
                       scripting_test::eval(environment, "string.format('%d', math.floor(controller.fovY * 180 / math.pi + 0.5))"));
    };
    settings("Before");
    if (std::getenv("PELMORA_APP_CHILD_CHANGE")) {
      // Window, Resolution, Volume (one step down), Field of view (one step up).
      scripting_test::run(environment,
                          "vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/settingsScreen')\n"
                          "local em = vxrequire('mainThread/eventManager')\n"
                          "for _, key in ipairs({0x40000051, 0x40000051, 0x40000050, 0x40000051, 0x4000004F}) do\n"
                          "  em:keyChanged(true, key, 0, false) em:keyChanged(false, key, 0, false)\n"
                          "end");
      settings("After");
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    app_test::pushEvent(quit);
    app_test::report("loop", std::to_string(runMainLoop(*controller)));
    return;
  }
  if (modeText == "quit") {
    holdScriptValueToTheEnd(*controller);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    app_test::pushEvent(quit);
    app_test::report("loop", std::to_string(runMainLoop(*controller)));
    controller->closeMainThreadLua();  // as the process entry ends
    return;
  }
  std::_Exit(0);
}

}  // namespace
