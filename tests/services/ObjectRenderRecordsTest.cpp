// The renderer's record container: ID order, records that stay where they were made, and the
// map operations its users call, checked against std::map over a long mixed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "services/PhysicsQuerySources.h"

namespace {

// What the container must hold: each ID with the address of the record made for it.
using RecordAddresses = std::map<uint64_t, const ObjectRenderRecord*>;

void expectSameRecords(const ObjectRenderRecords& records, const RecordAddresses& expected) {
  ASSERT_EQ(records.size(), expected.size());
  auto want = expected.begin();
  for (const auto& [id, record] : records) {
    ASSERT_EQ(id, want->first) << "IDs out of order";
    EXPECT_EQ(&record, want->second) << "record of " << id << " moved or was replaced";
    EXPECT_EQ(record.uniqueID, id) << "record of " << id << " holds another object";
    ++want;
  }
}

std::vector<uint64_t> sortedSample(std::mt19937& random, uint64_t range, size_t most) {
  std::set<uint64_t> ids;
  const size_t n = std::uniform_int_distribution<size_t>(0, most)(random);
  for (size_t i = 0; i < n; ++i) ids.insert(std::uniform_int_distribution<uint64_t>(0, range - 1)(random));
  return {ids.begin(), ids.end()};
}

TEST(ObjectRenderRecordsTest, RecordsKeepIDOrderAndTheirPlaceThroughAnyMixOfInsertionsAndRemovals) {
  constexpr uint64_t kRange = 300;
  std::mt19937 random(20261214);
  ObjectRenderRecords records;
  RecordAddresses expected;
  // A record made by the container is marked with its ID and noted where it lies.
  auto noteMade = [&](uint64_t id) {
    if (expected.count(id)) return;
    ObjectRenderRecord& made = records.at(id);
    made.uniqueID = id;
    expected[id] = &made;
  };

  for (int round = 0; round < 3000; ++round) {
    const uint64_t id = std::uniform_int_distribution<uint64_t>(0, kRange - 1)(random);
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0: {  // one record, made when absent
        ObjectRenderRecord& record = records[id];
        if (expected.count(id)) {
          EXPECT_EQ(&record, expected.at(id));
        } else {
          record.uniqueID = id;
          expected[id] = &record;
        }
        break;
      }
      case 1: {  // many at once
        const std::vector<uint64_t> ids = sortedSample(random, kRange, 40);
        records.insertMissing(ids);
        for (uint64_t added : ids) noteMade(added);
        break;
      }
      case 2: {  // many erased at once, each handed over first
        const std::vector<uint64_t> ids = sortedSample(random, kRange, 40);
        std::vector<uint64_t> handed;
        const size_t erased = records.eraseAll(ids, [&](ObjectRenderRecord& record) {
          EXPECT_EQ(expected.count(record.uniqueID), 1u);
          EXPECT_EQ(&record, expected[record.uniqueID]);
          handed.push_back(record.uniqueID);
        });
        std::vector<uint64_t> held;
        for (uint64_t candidate : ids) {
          if (expected.erase(candidate)) held.push_back(candidate);
        }
        EXPECT_EQ(handed, held) << "exactly the held ones, in ID order";
        EXPECT_EQ(erased, held.size());
        break;
      }
      case 3:  // one erased by ID
        EXPECT_EQ(records.erase(id), expected.erase(id));
        break;
      case 4: {  // one erased through an iterator: the next record follows
        auto found = records.find(id);
        if (found == records.end()) {
          EXPECT_FALSE(expected.count(id));
          break;
        }
        auto next = records.erase(found);
        auto expectedNext = expected.erase(expected.find(id));
        if (expectedNext == expected.end()) {
          EXPECT_TRUE(next == records.end());
        } else {
          ASSERT_FALSE(next == records.end());
          EXPECT_EQ(next->first, expectedNext->first);
        }
        break;
      }
    }
    expectSameRecords(records, expected);
    if (HasFatalFailure()) return;

    // Look-ups of a random ID, from the start and from any place before it.
    const uint64_t probe = std::uniform_int_distribution<uint64_t>(0, kRange)(random);
    const ObjectRenderRecords& constant = records;
    auto below = expected.lower_bound(probe);
    auto bound = records.lower_bound(probe);
    if (below == expected.end()) {
      EXPECT_TRUE(bound == records.end());
    } else {
      ASSERT_FALSE(bound == records.end());
      EXPECT_EQ(bound.id(), below->first);
      EXPECT_EQ(&bound->second, below->second);
    }
    for (auto from = records.begin();; ++from) {
      EXPECT_TRUE(records.seek(from, probe) == bound) << "seek from " << (from == records.end() ? -1 : int(from.id()));
      if (from == bound) break;
    }
    EXPECT_EQ(records.count(probe), expected.count(probe));
    EXPECT_EQ(constant.find(probe) == constant.end(), !expected.count(probe));
    if (expected.count(probe)) {
      EXPECT_EQ(&constant.at(probe), expected.at(probe));
    } else {
      EXPECT_THROW((void)constant.at(probe), std::out_of_range);
    }
  }

  records.clear();
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(records.begin() == records.end());
}

}  // namespace
