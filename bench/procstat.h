// What the benchmarks read about a running process from /proc.
#pragma once

#include <sys/types.h>

#include <vector>

struct child_info {
  pid_t pid;
  char state;  // 'Z' for a zombie
};

// Resident memory in KiB; -1 when the process is gone.
long proc_rss_kib(pid_t pid);
// Open descriptors; -1 when the process is gone.
int proc_fd_count(pid_t pid);
// Threads; -1 when the process is gone.
int proc_thread_count(pid_t pid);
// User plus system CPU time in seconds; -1 when the process is gone.
double proc_cpu_seconds(pid_t pid);
// The direct children of pid with their states.
std::vector<child_info> proc_children(pid_t pid);
