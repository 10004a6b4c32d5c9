// pelmora_startup_report [runs] [passes]: how long a new world takes from "New world" to its first
// frame in the real program, beside the parts it is made of, each measured alone in the same run.
//
// Alone (in this process, nothing drawn, the world driven by fixed steps as fast as they go):
//   server   a new local world "Test" of seed "pelmora": the internal server's creation of the world
//            with its pre-generation, until the logic thread reports that the world can be loaded;
//   load     the main thread's staged load (its thirteen fixed steps);
//   terrain  from the end of the load until the client terrain's first complete set of levels is
//            in the terrain renderer's queue and the logic thread says the world can be shown.
// Whole: the real `pelmora` under the same display, played by the game tests' driver mod: "new Test
// pelmora" in the menu until the world's first frame is presented, with the time of each stage
// taken from the program's log lines.
//
// Frozen frames: the program runs with the present timer preloaded (libpelmora_present_timer.so
// beside this tool), which notes when each frame began and when it was handed to the screen.
// Between "A world was requested" and the world's first frame: the longest time from the start of
// one loading-screen frame to the start of the next (what the loading screen's pacing bounds, and
// what a long step of the load stretches; the first one starts at the request, the last one ends
// at the start of the world's first frame), and the longest between two loading-screen presents
// (the first from the request);
// the time from the last loading-screen present to the world's first is given apart (the world's
// first frame, drawn by then).
//
// With "passes" (pelmora_startup_report [runs] passes) the pass timer (libpelmora_pass_timer.so,
// the frame report's) is preloaded as well, and each run also tells where the frame that ended the
// longest gap between presents spent its time: when its work reached the queue and how long it took
// there (on lavapipe the present waits for it), and its costliest passes by size, each with its
// clears and its end (resolves). The timer's flush before every pass makes each frame somewhat
// longer: its stretches are not those of a run without it. The last run's pass times are left in
// "startup-report-passes.txt" beside its presents.
//
// Every run prints one block; with more than one run the medians follow. Exit code 0 when every run
// got to a shown world. A report, not a test: nothing here passes or fails on a time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SceneTestSupport.h"
#include "common/TestSupport.h"
#include "game/GameTestSupport.h"
#include "logic/Logic.h"
#include "platform/MessageBox.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PartsAlone {
  double server = 0.0;
  double load = 0.0;
  double terrain = 0.0;
  // The staged load's steps: the waiting steps of its first stage together, then the step that
  // ends the second (the lighting manager) and the one that makes the rest.
  double loadWaiting = 0.0;
  double loadLighting = 0.0;
  double loadRest = 0.0;
};

bool measurePartsAlone(PartsAlone& parts, std::string& failure) {
  scene_test::WorldParts application{true};
  VulkanContext& context = *application.cache->context;
  std::unique_ptr<World> world = application.makeWorld();

  const Clock::time_point requested = Clock::now();
  world->startNewWorld(NewWorldRequest{"Test", "pelmora", "", {}}, WorldLogicSettings{});
  while (!world->readyToLoadWorld() && !world->connectionLost() && secondsSince(requested) < 600.0) {
    world->update(scene_test::kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!world->readyToLoadWorld()) {
    failure = "the world was not ready to load";
    return false;
  }
  parts.server = secondsSince(requested);

  std::unique_ptr<VXLuaEnvironment> loadingEnvironment = scene_test::makeEnvironment();
  RandomNumberGenerator loadingGenerator{3};
  const Clock::time_point loadStart = Clock::now();
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, application.cache);
  for (int step = 0; step < 13; ++step) {
    const Clock::time_point stepStart = Clock::now();
    world->update(scene_test::kStep);
    (step < 11 ? parts.loadWaiting : step == 11 ? parts.loadLighting : parts.loadRest) += secondsSince(stepStart);
  }
  if (!world->loaded()) {
    failure = "the world did not load in its thirteen steps";
    return false;
  }
  // The pipelines the load left to the builder's thread are the load's work: they are made here,
  // within the load's time, so that the terrain's time alone is its own.
  context.finishQueuedPipelines();
  parts.load = secondsSince(loadStart);

  const Clock::time_point terrainStart = Clock::now();
  auto shown = [&] { return world->logicInterface->readyToDisplay && !world->terrainRenderer->frameQueue.empty(); };
  while (!shown() && !world->connectionLost() && secondsSince(terrainStart) < 600.0) {
    world->update(scene_test::kStep);
    context.submitAsyncTransfers();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!shown()) {
    failure = "the client terrain's first levels did not arrive";
    return false;
  }
  parts.terrain = secondsSince(terrainStart);

  world.reset();
  scene_test::releaseDeferredGpuObjects(&context);
  return true;
}

// The stages of the whole, by the log line that ends each, in the order they end.
struct Stage {
  const char* name;
  const char* line;
};
const Stage kStages[] = {
    {"requested", "A world was requested"},
    {"server creates", "Creating world named"},
    {"pre-generation done", "pregeneration complete"},
    {"server created", "Created world named"},
    {"world information", "The server's world information arrived"},
    {"load starts", "The world's staged load starts"},
    {"load done", "The world's staged load is done"},
    {"client world set up", "The client world is initialised"},
    {"first terrain frame", "The terrain renderer took its first terrain frame"},
    {"ready to display", "LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD"},
    {"first frame presented", "The world's first frame is presented"},
};

// The first time (seconds since the program's start) each stage's line was logged.
std::map<std::string, double> stageTimes(const std::string& output) {
  std::map<std::string, double> times;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    // SDL's log output puts its priority ("INFO: ") before the engine's "<seconds>:".
    const size_t start = line.rfind("INFO: ", 0) == 0 ? 6 : 0;
    const size_t colon = line.find(':', start);
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const double seconds = std::strtod(line.c_str() + start, &end);
    if (end != line.c_str() + colon) continue;
    for (const Stage& stage : kStages) {
      if (!times.count(stage.name) && line.find(stage.line, colon) != std::string::npos) times[stage.name] = seconds;
    }
  }
  return times;
}

// The frames' beginnings and presents, in seconds of the program's log clock: the timer notes the
// log clock's start (see PresentTimer.cpp), at most the main log's opening after it, so a time here
// is never later than the same moment in the log.
struct FrameTimes {
  std::vector<double> begins;
  std::vector<double> presents;
  long long logClock = -1;  // steady-clock nanoseconds of the log clock's start
};
FrameTimes frameTimes(const std::string& path) {
  FrameTimes times;
  std::ifstream file(path);
  std::string word;
  long long nanoseconds = 0;
  std::vector<std::pair<std::string, long long>> lines;
  while (file >> word >> nanoseconds) {
    if (word == "logclock" && times.logClock < 0) times.logClock = nanoseconds;
    lines.emplace_back(word, nanoseconds);
  }
  if (times.logClock < 0) return times;
  for (const auto& [kind, at] : lines) {
    const double seconds = static_cast<double>(at - times.logClock) / 1e9;
    if (kind == "begin") times.begins.push_back(seconds);
    if (kind == "present") times.presents.push_back(seconds);
  }
  return times;
}

// The pass timer's frames: when each one's first timestamp was taken on the queue (seconds since
// the log clock), its time there, and its passes.
struct QueuePass {
  std::string size;
  double ms = 0.0;
  double clearMs = 0.0;
  double endMs = 0.0;
};
struct QueueFrame {
  double start = 0.0;
  double seconds = 0.0;
  std::vector<QueuePass> passes;
};
std::vector<QueueFrame> queueFrames(const std::string& path, long long logClock) {
  std::vector<QueueFrame> frames;
  std::vector<QueuePass> passes;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string kind, site;
    unsigned long long frame = 0, index = 0, ns = 0, gap = 0, clear = 0, end = 0, count = 0, tail = 0, first = 0;
    words >> kind;
    if (kind == "pass") {
      QueuePass pass;
      if (!(words >> frame >> index >> pass.size >> ns >> gap >> site >> clear >> end)) continue;
      pass.ms = double(ns) / 1e6;
      pass.clearMs = double(clear) / 1e6;
      pass.endMs = double(end) / 1e6;
      passes.push_back(pass);
    } else if (kind == "frame") {
      if (words >> frame >> ns >> count >> tail >> first) {
        frames.push_back({double(static_cast<long long>(first) - logClock) / 1e9, double(ns) / 1e9, passes});
      }
      passes.clear();
    }
  }
  return frames;
}

// Where the frame that ended the longest gap between loading-screen presents spent its time.
struct LongestGapFrame {
  bool found = false;
  double begin = 0.0;    // when the frame began, after the present before it
  double present = 0.0;  // when it was presented, after its beginning
  double queueStart = 0.0;  // when its work reached the queue, after its beginning
  QueueFrame queue;
};

struct Stretches {
  double longestBetweenBegins = 0.0;  // start of a loading-screen frame to the start of the next
  double longestBeginsEndAt = 0.0;    // when it ended (log seconds)
  double longestBetweenPresents = 0.0;
  double toFirstWorldFrame = 0.0;
  int loadingFrames = 0;
  double longestPresentsEndAt = 0.0;  // the present that ended the longest gap (log seconds)
};

// The moment `from` followed by the times of `all` after it, up to the last one at or before `to`.
// The request starts both kinds of stretch: the menu frame that took it and its picture are not
// the loading screen's, and what a player sees frozen begins with the request.
std::vector<double> timesFrom(const std::vector<double>& all, double from, double to) {
  std::vector<double> window{from};
  for (double t : all) {
    if (t > to) break;
    if (t > from) window.push_back(t);
  }
  return window;
}

bool measureStretches(const FrameTimes& frames, double requested, double firstWorldFrame, Stretches& out) {
  // The world's first frame: the last present noted before its log line.
  const std::vector<double> presents = timesFrom(frames.presents, requested, firstWorldFrame);
  if (presents.size() < 3) return false;
  // Up to the start of the world's first frame: the hand-over to it counts as a stretch as well.
  const std::vector<double> begins = timesFrom(frames.begins, requested, presents.back());
  for (size_t i = 1; i < begins.size(); ++i) {
    if (begins[i] - begins[i - 1] > out.longestBetweenBegins) {
      out.longestBetweenBegins = begins[i] - begins[i - 1];
      out.longestBeginsEndAt = begins[i];
    }
  }
  for (size_t i = 1; i + 1 < presents.size(); ++i) {
    if (presents[i] - presents[i - 1] > out.longestBetweenPresents) {
      out.longestBetweenPresents = presents[i] - presents[i - 1];
      out.longestPresentsEndAt = presents[i];
    }
  }
  out.toFirstWorldFrame = presents.back() - presents[presents.size() - 2];
  out.loadingFrames = int(presents.size()) - 2;
  return true;
}

LongestGapFrame longestGapFrame(const FrameTimes& frames, const std::vector<QueueFrame>& queue, double presentAt) {
  LongestGapFrame out;
  const auto present = std::find(frames.presents.begin(), frames.presents.end(), presentAt);
  if (present == frames.presents.begin() || present == frames.presents.end()) return out;
  // The frame began at the last beginning before its present; its work is the queue frame that
  // started between the two.
  const auto begin = std::lower_bound(frames.begins.begin(), frames.begins.end(), presentAt);
  if (begin == frames.begins.begin()) return out;
  const double began = *(begin - 1);
  for (const QueueFrame& frame : queue) {
    if (frame.start >= began && frame.start <= presentAt) {
      out.found = true;
      out.begin = began - *(present - 1);
      out.present = presentAt - began;
      out.queueStart = frame.start - began;
      out.queue = frame;
      break;
    }
  }
  return out;
}

void printLongestGapFrame(const LongestGapFrame& frame) {
  if (!frame.found) {
    std::printf("  longest gap's frame: no pass times noted for it\n");
    return;
  }
  std::printf("  longest gap's frame: began %.3f s after the present before it; its work on the queue from +%.3f s for "
              "%.3f s (%zu passes); presented +%.3f s after it began\n",
              frame.begin, frame.queueStart, frame.queue.seconds, frame.queue.passes.size(), frame.present);
  // The passes of one size together (the layers and faces of one target, the levels of one size).
  std::map<std::string, std::array<double, 4>> bySize;
  for (const QueuePass& pass : frame.queue.passes) {
    std::array<double, 4>& sums = bySize[pass.size];
    sums[0] += pass.ms;
    sums[1] += pass.clearMs;
    sums[2] += pass.endMs;
    sums[3] += 1.0;
  }
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [size, sums] : bySize) order.push_back({sums[0], size});
  std::sort(order.rbegin(), order.rend());
  std::printf("    passes by size (ms on the queue, of which clears / ends):");
  for (size_t i = 0; i < order.size() && i < 6; ++i) {
    const std::array<double, 4>& sums = bySize[order[i].second];
    std::printf(" %s x%d %.1f (%.1f / %.1f);", order[i].second.c_str(), int(sums[3]), sums[0], sums[1], sums[2]);
  }
  std::printf("\n");
}

bool measureWhole(bool timePasses, std::map<std::string, double>& times, Stretches& stretches,
                  LongestGapFrame& gapFrame, std::string& failure) {
  game_test::GameHome home;
  const std::string presentsPath = home.home + "/presents.txt";
  const std::string passesPath = home.home + "/passes.txt";
  std::string preload = game_test::binaryFolder() + "/libpelmora_present_timer.so";
  if (timePasses) {
    preload += ":" + game_test::binaryFolder() + "/libpelmora_pass_timer.so";
    setenv("PELMORA_PASS_TIMES", passesPath.c_str(), 1);
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("PELMORA_PRESENT_TIMES", presentsPath.c_str(), 1);
  game_test::PelmoraRun run(home);
  unsetenv("LD_PRELOAD");
  unsetenv("PELMORA_PRESENT_TIMES");
  unsetenv("PELMORA_PASS_TIMES");
  if (!run.started()) {
    failure = "pelmora did not start";
    return false;
  }
  for (;;) {
    const std::vector<std::string> words = run.waitForEvent("started", 120);
    if (words.empty()) {
      failure = "the menu did not start: " + run.lastProblem();
      return false;
    }
    if (words.size() > 1 && words[1] == "0") break;
  }
  run.command("new Test pelmora");
  if (run.waitForEvent("displayable", 900).empty()) {
    failure = "the world was not shown: " + run.lastProblem();
    return false;
  }
  // The frame that made it displayable is presented right after the state changed.
  pelmora_test::waitUntil(
      [&] { return stageTimes(run.output()).count("first frame presented") != 0; }, std::chrono::seconds(60));
  times = stageTimes(run.output());
  std::ofstream("startup-report-output.txt") << run.output();  // the last run's, and its presents beside it
  run.command("quit");
  if (run.waitForExit(60) == -1) run.kill();
  for (const Stage& stage : kStages) {
    if (!times.count(stage.name)) {
      failure = std::string("no \"") + stage.line + "\" line in the program's output";
      return false;
    }
  }
  // A timer that was not loaded left no file: that is reported below, as no frames noted.
  std::error_code ignored;
  std::filesystem::copy_file(presentsPath, "startup-report-presents.txt",
                             std::filesystem::copy_options::overwrite_existing, ignored);
  const FrameTimes frames = frameTimes(presentsPath);
  if (!measureStretches(frames, times["requested"], times["first frame presented"], stretches)) {
    failure = "the present timer noted no frames or not the log clock's start";
    return false;
  }
  if (timePasses) {
    std::filesystem::copy_file(passesPath, "startup-report-passes.txt",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    gapFrame = longestGapFrame(frames, queueFrames(passesPath, frames.logClock), stretches.longestPresentsEndAt);
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const bool timePasses = argc > 2 && std::string(argv[2]) == "passes";
  const std::string saveFolder = pelmora_test::makeTempDir("pelmora-startup-report");
  setenv("XDG_DATA_HOME", saveFolder.c_str(), 1);
  // Timed as the program runs: without the validation layer the renderer tests turn on.
  unsetenv("VK_INSTANCE_LAYERS");
  VulkanContext::setValidationFeatures({});
  platform::setMessageBoxHook([](platform::MessageBoxKind, const std::string& title, const std::string& message) {
    std::fprintf(stderr, "pelmora_startup_report: message box %s: %s\n", title.c_str(), message.c_str());
  });

  std::map<std::string, std::vector<double>> columns;
  int status = 0;
  for (int run = 1; run <= runs; ++run) {
    try {
      PartsAlone parts;
      std::map<std::string, double> times;
      Stretches stretches;
      LongestGapFrame gapFrame;
      std::string failure;
      if (!measurePartsAlone(parts, failure) || !measureWhole(timePasses, times, stretches, gapFrame, failure)) {
        std::fprintf(stderr, "pelmora_startup_report: run %d: %s\n", run, failure.c_str());
        status = 1;
        continue;
      }
      const double whole = times["first frame presented"] - times["requested"];
      const double sum = parts.server + parts.terrain;
      std::printf("run %d\n", run);
      std::printf("  alone: server %.2f s, staged load %.2f s, client terrain's first levels %.2f s\n", parts.server,
                  parts.load, parts.terrain);
      std::printf("  staged load alone: waiting steps %.3f s, lighting manager step %.3f s, renderers' step %.3f s\n",
                  parts.loadWaiting, parts.loadLighting, parts.loadRest);
      std::printf("  whole: \"New world\" to the first frame presented %.2f s\n", whole);
      double previous = times["requested"];
      for (const Stage& stage : kStages) {
        const double at = times[stage.name] - times["requested"];
        std::printf("    %-22s at %7.2f s (+%.2f)\n", stage.name, at, times[stage.name] - previous);
        previous = std::max(previous, times[stage.name]);
      }
      std::printf("  ratio: whole / (server + terrain) = %.2f; whole / (server + load + terrain) = %.2f\n",
                  whole / sum, whole / (sum + parts.load));
      std::printf("  loading screen (%d frames): longest from a frame's start to the next's %.3f s (ending at %.2f s), "
                  "between presents %.3f s; last loading-screen present to the world's first frame's %.3f s\n",
                  stretches.loadingFrames, stretches.longestBetweenBegins,
                  stretches.longestBeginsEndAt - times["requested"], stretches.longestBetweenPresents,
                  stretches.toFirstWorldFrame);
      if (timePasses) printLongestGapFrame(gapFrame);
      std::fflush(stdout);
      columns["server"].push_back(parts.server);
      columns["load"].push_back(parts.load);
      columns["terrain"].push_back(parts.terrain);
      columns["renderers"].push_back(parts.loadRest);
      for (const Stage& stage : kStages) columns[stage.name].push_back(times[stage.name] - times["requested"]);
      columns["whole"].push_back(whole);
      columns["ratio"].push_back(whole / sum);
      columns["stretch"].push_back(stretches.longestBetweenBegins);
      columns["present gap"].push_back(stretches.longestBetweenPresents);
      columns["world frame"].push_back(stretches.toFirstWorldFrame);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "pelmora_startup_report: run %d: %s\n", run, error.what());
      status = 1;
    }
  }
  if (columns["whole"].size() > 1) {
    std::printf("medians of %zu runs: server %.2f s, staged load %.2f s (renderers' step %.3f s), terrain %.2f s, "
                "whole %.2f s, ratio %.2f\n",
                columns["whole"].size(), median(columns["server"]), median(columns["load"]),
                median(columns["renderers"]), median(columns["terrain"]), median(columns["whole"]),
                median(columns["ratio"]));
    std::printf("  loading screen: longest from a frame's start to the next's %.3f s (max of the runs %.3f s), between "
                "presents %.3f s; last loading-screen present to the world's first frame's %.3f s\n",
                median(columns["stretch"]), *std::max_element(columns["stretch"].begin(), columns["stretch"].end()),
                median(columns["present gap"]), median(columns["world frame"]));
    std::printf("  whole, median time of each stage:");
    for (const Stage& stage : kStages) std::printf(" %s %.2f;", stage.name, median(columns[stage.name]));
    std::printf("\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(saveFolder, ignored);
  return status;
}
