// pelmora_tablegen <img folder>: writes the renderer's lookup tables below the given folder:
// "brdf.RAW", "atmo/transmittance.RAW", "atmo/irradiance.RAW", "atmo/inscatter.RAW" and the 42
// files "objectPBR/pbr_<face>_<level>.RAW". Exit code 0 when every file was written.
#include "TableGenerator.h"

#include <glm/gtc/packing.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tablegen {

// Threads pull indices from one shared atomic counter, so rows of uneven cost still balance. The
// calling thread works too, so only threadCount - 1 threads are spawned, capped at 16 and at
// count; with count <= 0 nothing runs.
void parallelFor(int count, const std::function<void(int)>& body) {
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  int threadCount = std::min<int>(static_cast<int>(std::min(hardware, 16u)), count);
  std::atomic<int> next{0};
  auto work = [&] {
    // The atomic post-increment hands each index to exactly one thread, and a thread stops once it
    // draws an index past the end.
    for (int i = next++; i < count; i = next++) body(i);
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < threadCount; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

bool writeHalfTable(const std::string& path, const std::vector<Texel>& texels) {
  std::string bytes;
  // Each texel takes 8 bytes: four channels, each a two-byte half float.
  bytes.resize(texels.size() * 8);
  size_t at = 0;
  for (const Texel& texel : texels) {
    for (float value : texel) {
      uint16_t half = glm::packHalf1x16(value);
      // The low byte goes first, so the file is little-endian whatever the host's byte order.
      bytes[at++] = static_cast<char>(half & 0xff);
      bytes[at++] = static_cast<char>(half >> 8);
    }
  }
  // The table is written to a side file and then renamed, so the final path never holds a partly
  // written table.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the stream check makes a failed final flush count as a write error.
    out.close();
    if (!out) {
      std::fprintf(stderr, "pelmora_tablegen: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::fprintf(stderr, "pelmora_tablegen: cannot move %s into place: %s\n", temporary.c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace tablegen

int main(int argc, char** argv) {
  using namespace tablegen;
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelmora_tablegen <img folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder / "atmo", error);
  std::filesystem::create_directories(folder / "objectPBR", error);
  if (error) {
    std::fprintf(stderr, "pelmora_tablegen: cannot create folders below %s: %s\n", argv[1],
                 error.message().c_str());
    return 1;
  }
  // Each call sits before `&& ok`, so later tables are still written after one fails, and ok
  // records any failure.
  bool ok = writeHalfTable((folder / "brdf.RAW").string(), brdfTable());

  AtmosphereTables atmosphere = atmosphereTables(AtmosphereConfigData{});
  ok = writeHalfTable((folder / "atmo/transmittance.RAW").string(), atmosphere.transmittance) && ok;
  ok = writeHalfTable((folder / "atmo/irradiance.RAW").string(), atmosphere.irradiance) && ok;
  ok = writeHalfTable((folder / "atmo/inscatter.RAW").string(), atmosphere.inscatter) && ok;

  for (int face = 0; face < 6; ++face) {
    for (int level = 0; level < kObjectCubeMapLevels; ++level) {
      char name[64];
      std::snprintf(name, sizeof name, "objectPBR/pbr_%d_%d.RAW", face, level);
      ok = writeHalfTable((folder / name).string(), objectCubeMapFace(face, level)) && ok;
    }
  }
  // Exit code 1 means at least one table or folder failed, and 2 is kept for wrong usage.
  return ok ? 0 : 1;
}
