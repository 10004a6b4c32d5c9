// The compact containers under the terrain's records, each driven by random operations side by
// side with the standard container it stands in for: the vertex map (ordered by ID, records that
// never move, runs that split and merge) and a vertex's sorted inline maps and vectors (inline and
// grown onto the heap, copied and moved), the vertices by season-change step (walked in address
// order), the generator's table of generated vertices, and the vectors of large tables kept in
// huge-page blocks.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "terrain/GeneratedVertCache.h"
#include "terrain/HugePageAllocator.h"
#include "terrain/SmallContainers.h"
#include "terrain/TerrainVertMap.h"
#include "terrain/TerrainVertStepSets.h"

namespace {

// Checks the vertex map against the model: same IDs in ascending order, each entry where it was
// made and still carrying its mark.
void expectSameAs(const TerrainVertMap& map, const std::map<VertID, const TerrainFaceVert*>& model) {
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(map.empty(), model.empty());
  auto expected = model.begin();
  for (const auto& [id, vert] : map) {
    ASSERT_NE(expected, model.end());
    ASSERT_EQ(id, expected->first);
    ASSERT_EQ(&vert, expected->second) << "entry " << std::hex << id << " moved";
    ASSERT_EQ(vert.level, static_cast<int32_t>(id & 0x7FFF)) << std::hex << id;
    ++expected;
  }
}

TEST(TerrainVertMap, FollowsAnOrderedMapThroughInsertsAndErases) {
  // Rounds of growth and thinning over different key spreads: dense runs (run splits), scattered
  // keys, and erasing most of a range (runs that empty and merge).
  struct Round {
    const char* name;
    uint64_t keySpace;
    int inserts;
    int erases;
  };
  const Round rounds[] = {
      {"dense", 3000, 5000, 1000},
      {"scattered", 1ULL << 50, 4000, 2000},
      {"thinning", 3000, 200, 6000},
      {"regrow", 1ULL << 20, 6000, 500},
      {"empty", 1ULL << 20, 0, 40000},
  };
  std::mt19937_64 rng(5);
  TerrainVertMap map;
  std::map<VertID, const TerrainFaceVert*> model;
  for (const Round& round : rounds) {
    std::uniform_int_distribution<uint64_t> key(0, round.keySpace - 1);
    for (int i = 0; i < round.inserts; ++i) {
      const VertID id = key(rng);
      const auto [it, made] = map.try_emplace(id);
      ASSERT_EQ(made, model.count(id) == 0) << round.name;
      ASSERT_EQ(it->first, id);
      if (made) {
        it->second.level = static_cast<int32_t>(id & 0x7FFF);
        model[id] = &it->second;
      }
    }
    for (int i = 0; i < round.erases; ++i) {
      // Half of the erases hit a present key.
      VertID id = key(rng);
      if (i % 2 == 0 && !model.empty()) {
        auto present = model.lower_bound(id);
        if (present == model.end()) present = model.begin();
        id = present->first;
      }
      ASSERT_EQ(map.erase(id), model.erase(id)) << round.name;
    }
    SCOPED_TRACE(round.name);
    expectSameAs(map, model);
    for (int i = 0; i < 200; ++i) {
      const VertID id = key(rng);
      const auto found = map.find(id);
      ASSERT_EQ(found != map.end(), model.count(id) == 1);
      if (found != map.end()) {
        EXPECT_EQ(&found->second, model.at(id));
      }
      EXPECT_EQ(map.count(id), model.count(id));
    }
  }
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

TEST(TerrainVertMap, ErasedRecordsAreDestroyedAndReusedCleared) {
  TerrainVertMap map;
  for (VertID id = 1; id <= 100; ++id) {
    TerrainFaceVert& v = map.try_emplace(id).first->second;
    v.uniqueID = id;
    v.modifications = {1, 2, 3};
    const uint16_t tags[] = {1, 2};
    v.biomeTags.assign(std::begin(tags), std::end(tags));
  }
  for (VertID id = 1; id <= 100; id += 2) map.erase(id);
  for (VertID id = 1000; id < 1050; ++id) {
    const TerrainFaceVert& v = map.try_emplace(id).first->second;
    EXPECT_TRUE(v.modifications.empty()) << id;
    EXPECT_TRUE(v.biomeTags.empty()) << id;
    EXPECT_EQ(v.uniqueID, 0u) << id;
  }
  EXPECT_EQ(map.size(), 100u);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.try_emplace(7).second);
}

TEST(SmallSortedMap, FollowsAnOrderedMapInlineAndOnTheHeap) {
  // Up to six entries stay inside the object; more move to the heap and back again on clear.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> key(0, 11);
  SmallSortedMap<int, int, 6> map;
  std::map<int, int> model;
  for (int step = 0; step < 4000; ++step) {
    const int k = key(rng);
    switch (step % 5) {
      case 0:
      case 1:
        map[k] = step;
        model[k] = step;
        break;
      case 2:
        ASSERT_EQ(map.erase(k), model.erase(k));
        break;
      case 3: {
        auto it = map.find(k);
        if (it != map.end()) {
          map.erase(it);
          model.erase(k);
        }
        break;
      }
      default:
        if (step % 400 == 4) {
          map.clear();
          model.clear();
        }
    }
    ASSERT_EQ(map.size(), model.size());
    auto expected = model.begin();
    for (const auto& [k2, v] : map) {
      ASSERT_EQ(k2, expected->first);
      ASSERT_EQ(v, expected->second);
      ++expected;
    }
    ASSERT_EQ(map.count(k), model.count(k));
  }
  const SmallSortedMap<int, int, 2> empty{};
  EXPECT_THROW(empty.at(3), std::out_of_range);
}

TEST(SmallSortedMap, CopiesAndMovesKeepTheirEntries) {
  for (int count : {0, 3, 6, 7, 20}) {
    SmallSortedMap<int, int, 6> original;
    for (int i = count; i > 0; --i) original[i * 10] = i;
    SmallSortedMap<int, int, 6> copy = original;
    EXPECT_TRUE(copy == original) << count;
    copy[5] = 99;  // the copy does not share storage
    EXPECT_EQ(original.count(5), 0u) << count;
    SmallSortedMap<int, int, 6> moved = std::move(copy);
    EXPECT_EQ(moved.size(), static_cast<uint32_t>(count) + 1);
    EXPECT_EQ(moved.at(5), 99);
    SmallSortedMap<int, int, 6> assigned;
    assigned[1] = 1;
    assigned = moved;
    EXPECT_TRUE(assigned == moved) << count;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), static_cast<uint32_t>(count) + 1);
    for (int i = 1; i <= count; ++i) EXPECT_EQ(assigned.at(i * 10), i);
  }
}

TEST(SmallVector, GrowsOntoTheHeapAndKeepsItsValues) {
  SmallVector<uint16_t, 4> v;
  std::vector<uint16_t> model;
  for (uint16_t i = 0; i < 50; ++i) {
    v.push_back(i);
    model.push_back(i);
    // Pushing an element of its own storage while it grows.
    if (v.size() == v.capacity()) {
      v.push_back(v[0]);
      model.push_back(model[0]);
    }
    ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin(), model.end()));
  }
  v.insert(v.begin() + 3, 777);
  model.insert(model.begin() + 3, 777);
  v.erase(v.begin());
  model.erase(model.begin());
  EXPECT_TRUE(std::equal(v.begin(), v.end(), model.begin(), model.end()));
  const SmallVector<uint16_t, 4> copy = v;
  EXPECT_TRUE(copy == v);
  v.assign(model.begin(), model.begin() + 2);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_FALSE(copy == v);
}

// A record laid out on cache lines, as the planet's face records are.
struct alignas(64) LineRecord {
  uint64_t value = 0;
  uint64_t marks[3] = {0, 0, 0};
};

TEST(HugePageVector, GrowsAndIsTakenAgainAsAFreshVector) {
  // Over 2 MiB of records, so that the blocks are of the huge-page kind, grown past a reserve.
  constexpr size_t kRecords = 40000;
  std::vector<uint64_t> model;
  const LineRecord* released[2] = {nullptr, nullptr};
  {
    HugePageVector<LineRecord> records;
    records.reserve(kRecords / 4);
    for (size_t i = 0; i < kRecords; ++i) {
      records.push_back(LineRecord{i * 7919u, {i, ~i, i ^ 0x5A5Au}});
      model.push_back(i * 7919u);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(&records.back()) % alignof(LineRecord), 0u) << i;
    }
    for (size_t i = 0; i < kRecords; ++i) {
      ASSERT_EQ(records[i].value, model[i]) << i;
      ASSERT_EQ(records[i].marks[1], ~static_cast<uint64_t>(i)) << i;
    }
    const HugePageVector<LineRecord> copy = records;
    ASSERT_EQ(copy.size(), kRecords);
    EXPECT_EQ(copy[kRecords - 1].marks[2], records[kRecords - 1].marks[2]);
    released[0] = records.data();
    released[1] = copy.data();
  }
  // The released blocks are handed out again, holding what their last owner wrote: a new vector
  // of the same size constructs every record afresh all the same.
  HugePageVector<LineRecord> again(kRecords);
  ASSERT_TRUE(again.data() == released[0] || again.data() == released[1]);
  for (const LineRecord& r : again) {
    ASSERT_EQ(r.value, 0u);
    ASSERT_EQ(r.marks[0] | r.marks[1] | r.marks[2], 0u);
  }
}

TEST(TerrainVertStepSets, FollowOrderedSetsOfPointersThroughInsertsErasesAndMoves) {
  // Vertices spread over several arrays, so that addresses and insertion order disagree; walks
  // come between bursts of changes, as the season steps come between splits and purges.
  constexpr int kVerts = 600;
  std::vector<std::unique_ptr<TerrainFaceVert[]>> blocks;
  std::vector<TerrainFaceVert*> verts;
  for (int b = 0; b < 3; ++b) {
    blocks.emplace_back(new TerrainFaceVert[kVerts / 3]);
    for (int i = 0; i < kVerts / 3; ++i) verts.push_back(&blocks.back()[i]);
  }
  std::mt19937 random(59);
  std::shuffle(verts.begin(), verts.end(), random);

  TerrainVertStepSets sets;
  std::array<std::set<TerrainFaceVert*>, 256> model;
  std::map<TerrainFaceVert*, int> stepOf;
  constexpr int kSteps[] = {0, 3, 250, 255};
  auto expectSame = [&](int step) {
    const TerrainVertStepSet& set = sets[step];
    ASSERT_EQ(set.size(), model[step].size()) << "step " << step;
    EXPECT_EQ(set.empty(), model[step].empty());
    ASSERT_TRUE(std::equal(set.begin(), set.end(), model[step].begin(), model[step].end()))
        << "step " << step;
  };
  for (int round = 0; round < 40; ++round) {
    for (int change = 0; change < 200; ++change) {
      TerrainFaceVert* v = verts[random() % verts.size()];
      const int step = kSteps[random() % 4];
      if (random() % 3 == 0) {
        EXPECT_EQ(sets[step].erase(v), model[step].erase(v));
        if (stepOf.count(v) && stepOf[v] == step) stepOf.erase(v);
      } else {
        // A vertex is in the set of its own step only: a new step moves it.
        if (stepOf.count(v) && stepOf[v] != step) model[stepOf[v]].erase(v);
        EXPECT_EQ(sets[step].insert(v), model[step].insert(v).second);
        stepOf[v] = step;
      }
    }
    for (int step : kSteps) {
      expectSame(step);
      for (TerrainFaceVert* v : verts) {
        ASSERT_EQ(sets[step].count(v), model[step].count(v));
      }
    }
  }
  // A copy of a vertex record is not the vertex.
  ASSERT_FALSE(sets[250].empty());
  TerrainFaceVert* member = *sets[250].begin();
  TerrainFaceVert copy = *member;
  EXPECT_EQ(sets[250].count(&copy), 0u);
  EXPECT_EQ(sets[250].erase(&copy), 0u);
  expectSame(250);

  for (int step : kSteps) {
    sets[step].clear();
    EXPECT_TRUE(sets[step].empty());
  }
  EXPECT_TRUE(sets[0].insert(verts[0]));
  EXPECT_EQ(*sets[0].begin(), verts[0]);
}

TEST(GeneratedVertCache, FindsEveryEntryThroughGrowthAndKeepsTheFirst) {
  // Vertex-like IDs: base-face and level bits low, path bits high, so that IDs share long runs
  // of equal bits.
  GeneratedVertCache cache;
  std::unordered_map<uint64_t, GeneratedVertCacheEntry> model;
  std::mt19937_64 random(7);
  auto entryFor = [](uint64_t id, double salt) {
    GeneratedVertCacheEntry e{};
    e.height = static_cast<double>(id % 1000003) + salt;
    e.nativeHeightData[2] = -salt;
    e.rainfall[1] = static_cast<float>(id & 0xFFFF);
    e.steepness = static_cast<float>(salt);
    e.seasonTransitionThreshold = static_cast<uint8_t>(id);
    return e;
  };
  std::vector<uint64_t> ids;
  for (int i = 0; i < 60000; ++i) {
    const uint64_t id = (random() % 4096) << 20 | (i % 3 == 0 ? random() : uint64_t(i)) << 40 |
                        static_cast<uint64_t>(i % 20) << 5 | 7;
    ids.push_back(id);
    const bool fresh = !model.count(id);
    EXPECT_EQ(cache.insert(id, entryFor(id, fresh ? 0.5 : 9.0)), fresh);
    if (fresh) model[id] = entryFor(id, 0.5);
  }
  EXPECT_EQ(cache.size(), model.size());
  for (const auto& [id, e] : model) {
    const GeneratedVertCacheEntry* found = cache.find(id);
    ASSERT_NE(found, nullptr) << std::hex << id;
    EXPECT_EQ(found->height, e.height);
    EXPECT_EQ(found->nativeHeightData[2], e.nativeHeightData[2]);
    EXPECT_EQ(found->rainfall[1], e.rainfall[1]);
    EXPECT_EQ(found->steepness, e.steepness);
    EXPECT_EQ(found->seasonTransitionThreshold, e.seasonTransitionThreshold);
  }
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = random() | 1;
    EXPECT_EQ(cache.contains(id), model.count(id) != 0);
  }
  // ID 0 marks a free slot: never stored, never found.
  EXPECT_FALSE(cache.insert(0, entryFor(0, 1.0)));
  EXPECT_FALSE(cache.contains(0));
  EXPECT_EQ(cache.size(), model.size());
}

}  // namespace
