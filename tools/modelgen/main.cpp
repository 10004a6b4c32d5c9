// The model generator: writes every model of the table (ModelTable.cpp) below the folder given
// as its argument (the build's GameResources/models/). Files whose contents are unchanged are
// left alone, so their times stay as they were.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ModelTable.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <models folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  int failures = 0;
  for (const modelgen::GeneratedModel& model : modelgen::generatedModels()) {
    const std::string path = folder + "/" + model.path;
    const std::string bytes = model.build().toGlb();
    std::ifstream existing(path, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (old == bytes) continue;
    if (!modelgen::writeFile(path, bytes)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
