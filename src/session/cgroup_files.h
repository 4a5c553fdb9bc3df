// Small file operations on a cgroup file system, shared by the cgroup code:
// cgroup files are read whole and written in one write each, which is how
// the kernel takes a value.
#pragma once

#include <string>
#include <vector>

// Reads a small file whole; 0 or an errno.
int cgroup_read(int dir_fd, const char *name, std::string *text);

// Writes text in one write; 0 or the errno the kernel refused it with.
int cgroup_write(int dir_fd, const char *name, const char *text);

// The pieces of line between each by.
std::vector<std::string> cgroup_split(const std::string &line, char by);

// The number after "key " on a line of a flat keyed file (memory.events,
// memory.oom_control); 0 when there is no such line.
unsigned long long cgroup_keyed_value(const std::string &text, const char *key);

// One round of killing the members of the cgroup at dir_fd: cgroup.kill
// while *use_kill_file (cleared where the kernel has none), else SIGKILL to
// each pid cgroup.procs lists. Members forked meanwhile need another round.
void cgroup_kill_members(int dir_fd, bool *use_kill_file);

// Kills what lives in the cgroup name under parent_fd and removes it,
// giving the members up to wait_ms to go. cgroup.kill where the kernel has
// it; elsewhere (and on cgroup v1) each member is sent SIGKILL, again on
// every turn, since a member may fork between the read and the kill.
// 0 or an errno.
int cgroup_kill_and_remove(int parent_fd, const char *name, int wait_ms);
