#include "session/memory_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "session/cgroup_files.h"
#include "session/cgroup_paths.h"

namespace {

// cgroup v1 writes "no limit" as the largest page-aligned number a long
// long holds; anything from there on is no limit either.
constexpr uint64_t no_limit_from = 1ULL << 62;

uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// The lowest memory.max from dir up to the root of its tree; 0 for none. A
// cgroup whose parent does not hand the memory controller down has no
// memory.max, yet a limit above it still binds it.
uint64_t lowest_v2(std::string dir) {
  uint64_t lowest = 0;
  std::string text;
  while (!dir.empty() && cgroup_read(AT_FDCWD, (dir + "/cgroup.controllers").c_str(), &text) == 0) {
    if (cgroup_read(AT_FDCWD, (dir + "/memory.max").c_str(), &text) == 0) {
      uint64_t limit = memory_limit_from_v2(text);
      if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
    }
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
  }
  return lowest;
}

}  // namespace

uint64_t memory_limit_from_v2(const std::string &memory_max) {
  errno = 0;
  char *end = nullptr;
  unsigned long long n = strtoull(memory_max.c_str(), &end, 10);
  if (errno != 0 || end == memory_max.c_str() || n == 0 || n >= no_limit_from) return 0;
  return n;
}

uint64_t memory_limit_from_v1(const std::string &memory_stat) {
  uint64_t n = cgroup_keyed_value(memory_stat, "hierarchical_memory_limit");
  return n >= no_limit_from ? 0 : n;
}

memory_limit memory_limit_of_kobu() {
  memory_limit room{physical_memory(), "physical memory"};
  std::string dir, where, why;
  uint64_t limit = 0;
  const char *source = nullptr;
  if (cgroup_own_v2(&dir, &where, &why) && (limit = lowest_v2(dir)) != 0) {
    source = "cgroup v2 memory.max";
  } else if (std::string text; cgroup_own_v1("memory", &dir, &where, &why) &&
                               cgroup_read(AT_FDCWD, (dir + "/memory.stat").c_str(), &text) == 0 &&
                               (limit = memory_limit_from_v1(text)) != 0) {
    source = "cgroup v1 memory limit";
  }
  if (source != nullptr && (room.bytes == 0 || limit < room.bytes)) room = {limit, source};
  // A machine that tells nothing at all: as if it had 1 GiB.
  if (room.bytes == 0) room = {1ULL << 30, "no known limit"};
  return room;
}
