// Touching a range's pages ahead of its first use: every page the range covers is brought in and
// no byte of it changes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/PageTouch.h"

namespace {

struct FreshMapping {
  explicit FreshMapping(size_t bytes) : size(bytes) {
    data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~FreshMapping() {
    if (data != MAP_FAILED) munmap(data, size);
  }
  // Residency of each page of [offset, offset + bytes).
  std::vector<bool> resident(size_t offset, size_t bytes) const {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t first = offset / page, last = (offset + bytes - 1) / page;
    std::vector<unsigned char> flags(last - first + 1);
    mincore(static_cast<char*>(data) + first * page, (last - first + 1) * page, flags.data());
    std::vector<bool> pages;
    for (unsigned char flag : flags) pages.push_back(flag & 1);
    return pages;
  }
  void* data;
  size_t size;
};

TEST(PageTouch, BringsInEveryPageTheRangeCoversAndKeepsItsBytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    size_t offset;
    size_t bytes;
  };
  // Ranges starting and ending inside pages reach the pages they only partly cover.
  const Case cases[] = {
      {"one byte", 7, 1},
      {"within one page", 100, 200},
      {"across a page boundary", page - 3, 6},
      {"whole pages", 0, 5 * page},
      {"unaligned, many pages", 123, 9 * page + 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMapping mapping(16 * page);
    ASSERT_NE(mapping.data, MAP_FAILED);
    unsigned char* bytes = static_cast<unsigned char*>(mapping.data);
    // A pattern in the range's first and last page; the other pages stay untouched until now.
    bytes[c.offset] = 0xa5;
    bytes[c.offset + c.bytes - 1] = 0x5a;
    const std::vector<bool> before = mapping.resident(c.offset, c.bytes);
    // Untouched pages between the first and the last are not in yet: the touch must bring them.
    if (before.size() > 2) {
      EXPECT_FALSE(before[1]);
    }
    platform::touchPages(bytes + c.offset, c.bytes);
    for (bool in : mapping.resident(c.offset, c.bytes)) EXPECT_TRUE(in);
    EXPECT_EQ(bytes[c.offset + c.bytes - 1], 0x5a);
    if (c.bytes > 1) {
      EXPECT_EQ(bytes[c.offset], 0xa5);
    }
    for (size_t i = c.offset + 1; i + 1 < c.offset + c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

// A touch told to stop leaves the pages it has not reached to their first writer (the lighting
// manager stops the shadow map's touch when the first frame needs the map); one whose flag stays
// clear brings every page in.
TEST(PageTouch, AStopFlagEndsTheTouchAndAClearOneDoesNot) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t pages = 600;  // more than two of the runs between which the flag is read
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop set" : "stop clear");
    FreshMapping mapping(pages * page);
    ASSERT_NE(mapping.data, MAP_FAILED);
    unsigned char* bytes = static_cast<unsigned char*>(mapping.data);
    bytes[5 * page] = 0x3c;
    const std::atomic<bool> flag{stop};
    platform::touchPages(bytes, pages * page, &flag);
    const std::vector<bool> resident = mapping.resident(0, pages * page);
    size_t in = 0;
    for (bool r : resident) in += r ? 1 : 0;
    if (stop) {
      EXPECT_EQ(in, 1u) << "only the page written before the touch";
    } else {
      EXPECT_EQ(in, pages);
    }
    EXPECT_EQ(bytes[5 * page], 0x3c);
    EXPECT_EQ(bytes[0], 0);
  }
}

TEST(PageTouch, AnEmptyRangeOrNoAddressIsLeftAlone) {
  platform::touchPages(nullptr, 4096);
  unsigned char byte = 9;
  platform::touchPages(&byte, 0);
  EXPECT_EQ(byte, 9);
}

}  // namespace
