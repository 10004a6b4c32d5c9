#pragma once
// The models the build writes into GameResources/models/: the game's own small models (listed by
// the scripts' "common/model") and, under "tests/", the files the model reader's tests read.
//
// To add a model, add one entry to the table in ModelTable.cpp: its path below "models/" and a
// function that builds the document from vertex lists (Shapes.h) and named empty nodes.

#include <string>
#include <vector>

#include "GlbWriter.h"

namespace modelgen {

struct GeneratedModel {
  const char* path;  // below "models/"
  GlbDocument (*build)();
};

const std::vector<GeneratedModel>& generatedModels();

// An empty node carrying a name and a transform: colliders, path boxes, placeholders.
Node emptyNode(const std::string& name, const glm::vec3& translation, const glm::vec3& scale = glm::vec3(1.0f),
               const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

}  // namespace modelgen
