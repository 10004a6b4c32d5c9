// pelmora_frame_report [runs] [native|WxH ...] [draws]: what a world frame of the real program costs on this
// device, pass by pass. Each run starts `pelmora` (played by the game tests' driver mod) with the
// pass timer preloaded (libpelmora_pass_timer.so beside this tool: a timestamp before and after
// every render pass of the frame's command buffers), makes the new world "Test" of seed "pelmora",
// and walks forward for a while. Sizes: "native" (no settings file: the desktop's size, as a new
// player gets it) and any WxH (a window of that size); by default both native and 1280x720.
//
// Printed per run and size: the first frame with the world's passes and its total (the loading
// screen's, once the world is loaded), every frame's total until the walk, then the walking frames'
// medians per pass (the queue's time from the timestamp before the pass to the one after it; "gap"
// is what the queue did between the pass before and this one: copies, barriers, transfers) with
// each pass's share of the frame and the first frame's time of the same pass, and the wall-clock
// frame rate the driver counted. On lavapipe a timestamp is taken when the rasteriser reaches it,
// so a pass's time holds its vertex work and binning on the queue thread as well as its pixels. A pass is named
// by the engine functions that began it (addr2line on the program's own symbols). With "draws",
// every draw is timed too and the costliest draw sites of each pass follow the table.
//
// The program and its resources are taken from this tool's folder, so a folder holding another
// build's `pelmora` and resources (and a copy of this tool and the timer) measures that build.
// A report, not a test: nothing here passes or fails on a time.
#include <algorithm>
#include <cctype>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "game/GameTestSupport.h"

namespace {

std::string toolFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

struct Pass {
  std::string site;
  std::string size;
  double ms = 0.0;
  double gapMs = 0.0;
};

struct Draw {
  size_t pass = 0;
  std::string site;
  double ms = 0.0;
  double beforeMs = 0.0;  // since the last draw of the pass ended, or the pass began
};

struct Frame {
  std::vector<Pass> passes;
  std::vector<Draw> draws;
  double totalMs = 0.0;
  double tailMs = 0.0;  // after the last pass until the buffer's end
};

std::vector<Frame> readFrames(const std::string& path) {
  std::vector<Frame> frames;
  std::ifstream file(path);
  Frame current;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "pass") {
      unsigned long long frame = 0, index = 0, ns = 0, gap = 0;
      Pass pass;
      words >> frame >> index >> pass.size >> ns >> gap >> pass.site;
      // The pass's begin and end follow; the report reads the pass as a whole.
      pass.ms = double(ns) * 1e-6;
      pass.gapMs = double(gap) * 1e-6;
      current.passes.push_back(pass);
    } else if (kind == "draw") {
      unsigned long long frame = 0, ns = 0, before = 0;
      Draw draw;
      words >> frame >> draw.pass >> ns >> draw.site >> before;
      draw.ms = double(ns) * 1e-6;
      draw.beforeMs = double(before) * 1e-6;
      current.draws.push_back(draw);
    } else if (kind == "frame") {
      unsigned long long frame = 0, ns = 0, count = 0, tail = 0;
      words >> frame >> ns >> count >> tail;
      current.totalMs = double(ns) * 1e-6;
      current.tailMs = double(tail) * 1e-6;
      frames.push_back(current);
      current = Frame{};
    }
  }
  return frames;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// "pelmora+0x1a2b,pelmora+0x..." -> the engine functions at those places, innermost first.
std::string nameOfSite(const std::string& site, const std::string& folder, bool skipWrappers = false) {
  static std::map<std::string, std::string> names;
  auto found = names.find(site + (skipWrappers ? "/" : ""));
  if (found != names.end()) return found->second;
  // The shell sees the folder quoted and only offsets of hexadecimal digits: nothing in the times
  // file or the folder's name can add to the command.
  std::string quotedFolder = "'";
  for (char c : folder + "/pelmora") quotedFolder += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quotedFolder += "'";
  std::string command = "addr2line -f -C -e " + quotedFolder;
  std::istringstream parts(site);
  int count = 0;
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t plus = part.find('+');
    if (plus == std::string::npos || part.compare(0, plus, "pelmora") != 0) continue;
    const std::string offset = part.substr(plus + 1);
    const bool hexadecimal = offset.size() > 2 && offset.size() <= 18 && offset.compare(0, 2, "0x") == 0 &&
                             std::all_of(offset.begin() + 2, offset.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hexadecimal) continue;
    command += " " + offset;
    ++count;
  }
  std::string name;
  if (count > 0) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[4096];
    for (int i = 0; pipe && std::fgets(line, sizeof line, pipe.get()); ++i) {
      if (i % 2) continue;  // the file:line of the one before
      std::string function(line);
      while (!function.empty() && function.back() == '\n') function.pop_back();
      const size_t paren = function.find('(');
      if (paren != std::string::npos) function.resize(paren);
      // A draw's site: the engine's own functions, not the std::function and lambda in between.
      if (skipWrappers && (function.rfind("std::", 0) == 0 || function.find("lambda") != std::string::npos ||
                           function == "recordLayeredPasses")) {
        continue;
      }
      if (!name.empty()) name += " < ";
      name += function;
    }
  }
  if (name.empty()) name = site;
  names[site + (skipWrappers ? "/" : "")] = name;
  return name;
}

bool measure(const std::string& size, int run, bool draws) {
  game_test::GameHome home;
  if (size != "native") {
    GameClientConfigurationData record;
    if (std::sscanf(size.c_str(), "%dx%d", &record.resolution.x, &record.resolution.y) != 2) {
      std::fprintf(stderr, "pelmora_frame_report: not a size: %s\n", size.c_str());
      return false;
    }
    record.windowSize = record.resolution;
    record.resolutionType = 1;  // a standard resolution
    record.windowMode = 1;      // windowed
    saveGameConfig(record, home.saveFolder + "gameConfig.xml");
  }
  const std::string folder = toolFolder();
  const std::string timesPath = home.home + "/pass-times.txt";
  setenv("LD_PRELOAD", (folder + "/libpelmora_pass_timer.so").c_str(), 1);
  setenv("PELMORA_PASS_TIMES", timesPath.c_str(), 1);
  if (draws) setenv("PELMORA_DRAW_TIMES", "1", 1);
  game_test::PelmoraRun game(home);
  unsetenv("LD_PRELOAD");
  unsetenv("PELMORA_PASS_TIMES");
  unsetenv("PELMORA_DRAW_TIMES");
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "pelmora_frame_report: run %d (%s): %s\n", run, size.c_str(), why.c_str());
    return false;
  };
  if (!game.started()) return fail("pelmora did not start");
  for (;;) {
    const std::vector<std::string> words = game.waitForEvent("started", 120);
    if (words.empty()) return fail("the menu did not start: " + game.lastProblem());
    if (words.size() > 1 && words[1] == "0") break;
  }
  const size_t menuFrames = readFrames(timesPath).size();
  game.command("new Test pelmora");
  if (game.waitForEvent("displayable", 900).empty()) return fail("the world was not shown: " + game.lastProblem());
  const size_t shownFrames = readFrames(timesPath).size();
  game.command("frames 10");
  const std::vector<std::string> counted = game.waitForEvent("frames", 300);
  if (counted.size() < 3) return fail("the walk was not counted: " + game.lastProblem());
  const size_t walkEnd = readFrames(timesPath).size();
  game.command("quit");
  if (game.waitForExit(60) == -1) game.kill();

  const std::vector<Frame> frames = readFrames(timesPath);
  // The walking frames: after those that made the world shown, those with the walk's usual shape.
  std::vector<const Frame*> walking;
  for (size_t i = shownFrames + 1; i < walkEnd && i < frames.size(); ++i) walking.push_back(&frames[i]);
  std::map<size_t, int> shapes;
  for (const Frame* frame : walking) ++shapes[frame->passes.size()];
  size_t shape = 0;
  int most = 0;
  for (auto [count, seen] : shapes) {
    if (seen > most) shape = count, most = seen;
  }
  std::erase_if(walking, [&](const Frame* frame) { return frame->passes.size() != shape; });
  // The first frame with the walking frames' passes after the menu's: the loading screen's first
  // frame once the world is loaded (its scene passes run, with nothing of the world drawn yet).
  const Frame* first = nullptr;
  for (size_t i = menuFrames; i < frames.size() && !first; ++i) {
    if (frames[i].passes.size() == shape) first = &frames[i];
  }

  std::printf("run %d, %s: %s frames in %s s of walking (%.2f frames/s); %zu walking frames of %zu passes timed\n", run,
              size.c_str(), counted[1].c_str(), counted[2].c_str(), std::atof(counted[1].c_str()) / std::atof(counted[2].c_str()),
              walking.size(), shape);
  if (first) {
    std::printf("  first frame with the world's passes (loading screen): %.1f ms on the queue\n", first->totalMs);
  }
  // Every frame from the end of the menu until the walk, to see the first shown ones among them.
  std::printf("  frames from \"New world\" until the walk (ms on the queue, passes):");
  for (size_t i = menuFrames; i < frames.size() && i < shownFrames + 2; ++i) {
    std::printf(" %.0f/%zu", frames[i].totalMs, frames[i].passes.size());
  }
  std::printf("\n");
  if (walking.empty()) return fail("no walking frame was timed");
  std::vector<double> totals;
  for (const Frame* frame : walking) totals.push_back(frame->totalMs);
  const double total = median(totals);
  std::printf("  walking frame: median %.1f ms on the queue (min %.1f, max %.1f)\n", total,
              *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()));
  std::printf("  %3s %-11s %9s %6s %9s %9s  %s\n", "#", "size", "ms", "share", "gap ms", "first ms", "begun by");
  for (size_t i = 0; i < shape; ++i) {
    std::vector<double> ms, gaps;
    for (const Frame* frame : walking) {
      ms.push_back(frame->passes[i].ms);
      gaps.push_back(frame->passes[i].gapMs);
    }
    const Pass& pass = walking.back()->passes[i];
    std::printf("  %3zu %-11s %9.2f %5.1f%% %9.2f %9.2f  %s\n", i, pass.size.c_str(), median(ms), 100.0 * median(ms) / total,
                median(gaps), first ? first->passes[i].ms : 0.0, nameOfSite(pass.site, folder).c_str());
  }
  std::vector<double> tails;
  for (const Frame* frame : walking) tails.push_back(frame->tailMs);
  std::printf("  after the last pass: %.2f ms\n", median(tails));
  if (draws) {
    // Per pass and site, summed over the frame: each draw's time from the end of the one before it
    // (or the pass's begin) to its own end. On lavapipe that holds the draw's vertex work, binning
    // and rasterisation: a timestamp is taken as the last of the rasteriser's tiles reaches it, so
    // how the time splits at the draw's own first timestamp says little.
    std::map<std::pair<size_t, std::string>, std::vector<std::array<double, 3>>> sites;
    for (const Frame* frame : walking) {
      std::map<std::pair<size_t, std::string>, std::array<double, 3>> sums;
      for (const Draw& draw : frame->draws) {
        std::array<double, 3>& sum = sums[{draw.pass, nameOfSite(draw.site, folder, true)}];
        sum[0] += draw.beforeMs;
        sum[1] += draw.ms;
        sum[2] += 1.0;
      }
      for (const auto& [key, sum] : sums) sites[key].push_back(sum);
    }
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [key, values] : sites) {
      std::vector<double> before, own, count;
      for (const std::array<double, 3>& value : values) {
        before.push_back(value[0]);
        own.push_back(value[1]);
        count.push_back(value[2]);
      }
      char line[1024];
      std::vector<double> whole;
      for (size_t i = 0; i < before.size(); ++i) whole.push_back(before[i] + own[i]);
      std::snprintf(line, sizeof line, "  pass %2zu: %8.1f ms in %4.0f draws  %s\n", key.first, median(whole),
                    median(count), key.second.c_str());
      rows.emplace_back(median(whole), line);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("  draws (every draw timed on its own, so the passes above take longer):\n");
    for (size_t i = 0; i < rows.size() && i < 16; ++i) std::printf("%s", rows[i].second.c_str());
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool draws = false;
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "draws") {
      draws = true;
    } else if (argument == "native" || argument.find('x') != std::string::npos) {
      sizes.push_back(argument);
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {"native", "1280x720"};
  unsetenv("VK_INSTANCE_LAYERS");
  int status = 0;
  for (int run = 1; run <= runs; ++run) {
    for (const std::string& size : sizes) {
      try {
        if (!measure(size, run, draws)) status = 1;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "pelmora_frame_report: run %d: %s\n", run, error.what());
        status = 1;
      }
    }
  }
  return status;
}
