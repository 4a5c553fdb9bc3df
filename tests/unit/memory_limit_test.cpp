#include <gtest/gtest.h>

#include <string>

#include "session/memory_limit.h"

// The limit in a cgroup's files: "max" and v1's "no limit" (the largest
// page-aligned long long) are none; a number is a limit.
TEST(MemoryLimit, ReadFromTheCgroupFiles) {
  struct {
    const char *memory_max;
    uint64_t expected;
  } v2[] = {{"805306368\n", 805306368}, {"max\n", 0}, {"", 0}, {"0\n", 0}, {"junk", 0}};
  for (auto &c : v2) EXPECT_EQ(memory_limit_from_v2(c.memory_max), c.expected) << c.memory_max;

  struct {
    const char *memory_stat;
    uint64_t expected;
  } v1[] = {
      {"cache 0\nrss 4096\nhierarchical_memory_limit 805306368\nhierarchical_memsw_limit 805306368\n", 805306368},
      {"cache 0\nhierarchical_memory_limit 9223372036854771712\n", 0},
      {"cache 0\nrss 4096\n", 0},
  };
  for (auto &c : v1) EXPECT_EQ(memory_limit_from_v1(c.memory_stat), c.expected) << c.memory_stat;

  // Whatever the machine, what kobu may use is known and named.
  memory_limit room = memory_limit_of_kobu();
  EXPECT_GT(room.bytes, 0u);
  EXPECT_NE(room.source, nullptr);
}
