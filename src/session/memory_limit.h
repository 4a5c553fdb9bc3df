// How much memory kobu may use: the memory limit of its cgroup where it
// has one, else the machine's physical memory. A limit set on a cgroup
// above kobu's binds it too, so the lowest on the way up counts.
#pragma once

#include <cstdint>
#include <string>

struct memory_limit {
  uint64_t bytes;      // never 0
  // "cgroup v2 memory.max", "cgroup v1 memory limit", "physical memory",
  // or "no known limit" (then 1 GiB) on a machine that tells nothing
  const char *source;
};

memory_limit memory_limit_of_kobu();

// The limit a cgroup v2 memory.max file gives ("max": none, 0), and the one
// a cgroup v1 memory.stat gives (hierarchical_memory_limit, which is already
// the lowest of the cgroup and its parents; 0 when there is none).
uint64_t memory_limit_from_v2(const std::string &memory_max);
uint64_t memory_limit_from_v1(const std::string &memory_stat);
