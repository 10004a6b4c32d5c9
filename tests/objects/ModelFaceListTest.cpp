// A model's face list stores each face once and may name stored faces again (the drawings of an
// instanced mesh): every way of reading it gives the faces in list order, repeats included.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "objects/Model.h"

namespace {

// Each face is told apart by its material index.
ModelFace markedFace(int32_t mark) {
  ModelFace face{};
  face.materialIndex = mark;
  face.positions[0] = glm::vec3(static_cast<float>(mark), 0.0f, 0.0f);
  return face;
}

// One step of building a list: `count` new faces (first < 0), or stored faces [first, first + count)
// named again.
struct ListStep {
  int first;
  size_t count;
};

// Builds the list as the model reader does; `expected` gets the marks in list order.
ModelFaceList buildList(const std::vector<ListStep>& steps, std::vector<int32_t>& expected) {
  ModelFaceList list;
  std::vector<int32_t> stored;
  for (const ListStep& step : steps) {
    if (step.first < 0) {
      ModelFace* out = list.appendUnwritten(step.count);
      for (size_t i = 0; i < step.count; ++i) {
        const int32_t mark = static_cast<int32_t>(stored.size());
        out[i] = markedFace(mark);
        stored.push_back(mark);
        expected.push_back(mark);
      }
    } else {
      list.appendRepeat(static_cast<size_t>(step.first), step.count);
      for (size_t i = 0; i < step.count; ++i) expected.push_back(stored[static_cast<size_t>(step.first) + i]);
    }
  }
  return list;
}

// Every way a list is read: size, indices, both iterators, the pieces, a view and the complete
// list that shares it.
void expectMarks(const ModelFaceList& list, const std::vector<int32_t>& expected, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_EQ(list.empty(), expected.empty());
  std::vector<int32_t> byIndex, byIterator, byMutableIterator, byPiece, byView, byComplete;
  for (size_t i = 0; i < list.size(); ++i) byIndex.push_back(list[i].materialIndex);
  for (const ModelFace& face : list) byIterator.push_back(face.materialIndex);
  ModelFaceList& writable = const_cast<ModelFaceList&>(list);
  for (ModelFace& face : writable) byMutableIterator.push_back(face.materialIndex);
  list.forEachPiece([&](const ModelFace* first, size_t count) {
    EXPECT_GT(count, 0u) << "an empty piece";
    for (size_t i = 0; i < count; ++i) byPiece.push_back(first[i].materialIndex);
  });
  const ModelFaceView view = list.view();
  for (size_t i = 0; i < view.size; ++i) byView.push_back(view[i].materialIndex);
  CompleteFaceList complete;
  complete.adopt(list);
  for (const ModelFace& face : complete) byComplete.push_back(face.materialIndex);
  EXPECT_EQ(byIndex, expected);
  EXPECT_EQ(byIterator, expected);
  EXPECT_EQ(byMutableIterator, expected);
  EXPECT_EQ(byPiece, expected);
  EXPECT_EQ(byView, expected);
  if (!expected.empty()) {
    EXPECT_EQ(byComplete, expected);
    EXPECT_EQ(complete.size(), expected.size());
    EXPECT_EQ(list.front().materialIndex, expected.front());
    EXPECT_EQ(list.back().materialIndex, expected.back());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(complete[i].materialIndex, expected[i]) << i;
  }
  // The positions stay with their faces (a face is one record, read whole).
  for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i].positions[0].x, static_cast<float>(expected[i])) << i;
}

TEST(ModelFaceListTest, EveryReadingGivesTheFacesInListOrderRepeatsIncluded) {
  const struct {
    const char* name;
    std::vector<ListStep> steps;
    bool repeats;
  } cases[] = {
      {"empty", {}, false},
      {"new faces only", {{-1, 3}, {-1, 2}}, false},
      {"one mesh drawn three times", {{-1, 4}, {0, 4}, {0, 4}}, true},
      {"meshes drawn in turn", {{-1, 3}, {-1, 2}, {0, 3}, {3, 2}, {0, 3}, {3, 2}}, true},
      {"new faces after a repeat", {{-1, 2}, {0, 2}, {-1, 3}, {2, 3}, {-1, 1}}, true},
      {"a repeat continuing the one before", {{-1, 4}, {0, 1}, {1, 3}, {2, 1}}, true},
      {"a repeat that continues the stored tail", {{-1, 2}, {0, 1}, {-1, 2}, {1, 3}}, true},
      {"single faces", {{-1, 1}, {0, 1}, {-1, 1}, {0, 1}, {1, 1}, {1, 1}}, true},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> expected;
    ModelFaceList list = buildList(c.steps, expected);
    EXPECT_EQ(list.repeats(), c.repeats) << c.name;
    if (!expected.empty()) {
      EXPECT_EQ(list.data() == nullptr, c.repeats) << c.name << ": data() is one array only without repeats";
    }
    expectMarks(list, expected, c.name);

    const ModelFaceList copy = list;
    expectMarks(copy, expected, std::string(c.name) + ", copied");
    const ModelFace* stored = list.stored().data();
    const ModelFaceList moved = std::move(list);
    EXPECT_EQ(moved.stored().data(), stored) << c.name << ": a move keeps the stored faces in place";
    expectMarks(moved, expected, std::string(c.name) + ", moved");
  }
}

// Changing the length makes the list plain: the same faces in order, each stored in its place.
TEST(ModelFaceListTest, ChangesOfLengthKeepTheFacesInOrder) {
  const std::vector<ListStep> steps = {{-1, 3}, {0, 3}, {1, 2}};
  const struct {
    const char* name;
    void (*change)(ModelFaceList&, std::vector<int32_t>&);
  } cases[] = {
      {"push_back",
       [](ModelFaceList& list, std::vector<int32_t>& expected) {
         list.push_back(markedFace(40));
         expected.push_back(40);
       }},
      {"emplace_back",
       [](ModelFaceList& list, std::vector<int32_t>& expected) {
         list.emplace_back() = markedFace(41);
         expected.push_back(41);
       }},
      {"resize shorter",
       [](ModelFaceList& list, std::vector<int32_t>& expected) {
         list.resize(4);
         expected.resize(4);
       }},
      {"resize longer",
       [](ModelFaceList& list, std::vector<int32_t>& expected) {
         list.resize(10, markedFace(42));
         expected.resize(10, 42);
       }},
      {"new faces",
       [](ModelFaceList& list, std::vector<int32_t>& expected) {
         list.appendUnwritten(1)[0] = markedFace(43);
         expected.push_back(43);
       }},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> expected;
    ModelFaceList list = buildList(steps, expected);
    ASSERT_TRUE(list.repeats());
    c.change(list, expected);
    expectMarks(list, expected, c.name);
    if (std::string(c.name) != "new faces") {
      EXPECT_FALSE(list.repeats()) << c.name;
      ASSERT_NE(list.data(), nullptr) << c.name;
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list.data()[i].materialIndex, expected[i]) << c.name;
    }
  }

  std::vector<int32_t> expected;
  ModelFaceList list = buildList(steps, expected);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.repeats());
  list = {markedFace(7), markedFace(8)};
  expectMarks(list, {7, 8}, "assigned");
}

// The complete list shares a repeating face list through moves and copies it on a copy.
TEST(ModelFaceListTest, CompleteListsReadRepeatingFacesThroughMovesAndCopies) {
  std::vector<int32_t> expected;
  Model model;
  model.faces = buildList({{-1, 2}, {0, 2}, {-1, 1}, {1, 2}}, expected);
  model.completeFaces.adopt(model.faces);
  ASSERT_TRUE(model.completeFaces.sharesFaces());
  EXPECT_EQ(model.completeFaces.data(), nullptr) << "repeating faces are no single array";

  const Model moved = std::move(model);
  ASSERT_TRUE(moved.completeFaces.sharesFaces());
  EXPECT_TRUE(model.completeFaces.empty()) << "the moved-from model reads nothing";
  const Model copy = moved;
  EXPECT_FALSE(copy.completeFaces.sharesFaces());
  ASSERT_NE(copy.completeFaces.data(), nullptr) << "a copy keeps the faces in order in one array";
  for (const Model* m : {&moved, &copy}) {
    std::vector<int32_t> read;
    for (const ModelFace& face : m->completeFaces) read.push_back(face.materialIndex);
    EXPECT_EQ(read, expected);
    ASSERT_EQ(m->faces.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m->completeFaces[i].materialIndex, expected[i]);
  }
}

}  // namespace
