// Where kobu's own cgroups are, from /proc/self/cgroup and the mounts in
// /proc/self/mountinfo: its cgroup in the unified (version 2) tree, and its
// cgroup in the version 1 hierarchy a controller is bound to.
#pragma once

#include <string>

// kobu's cgroup v2 directory. False with the file looked at and the reason.
bool cgroup_own_v2(std::string *dir, std::string *where, std::string *why);

// kobu's directory in the cgroup v1 hierarchy of controller ("pids",
// "memory"). False with the file looked at and the reason when that
// controller has no v1 hierarchy mounted where kobu's cgroup is.
bool cgroup_own_v1(const char *controller, std::string *dir, std::string *where, std::string *why);
