// Limits per session through cgroups: each session's command and all it
// starts live in a cgroup of their own, with a ceiling on tasks and memory,
// so a fork bomb or a memory hog costs its own session, not the server and
// the other sessions.
//
// On cgroup v2, under the cgroup kobu was started in (<own>):
//   <own>/server        kobu itself: a cgroup that hands controllers to its
//                       children may hold no process of its own
//   <own>/sessions/sN   session N, with pids.max, memory.max and
//                       memory.swap.max (0, so the memory limit means RAM)
// On a host whose pids and memory controllers are bound to cgroup v1
// hierarchies instead, in each hierarchy a limit needs, under kobu's cgroup
// there (kobu stays where it is; v1 lets a cgroup with members have
// children):
//   <own>/kobu-sessions/sN   with pids.max, or memory.limit_in_bytes and
//                            memory.memsw.limit_in_bytes (the same: no swap)
//
// Nothing here is used unless a limit is given or sessions are started as
// another user: then each session gets a cgroup without controllers, in
// <own>/kobu-<pid>/sN (v2, else in the v1 hierarchy of pids), only so that
// everything it started can be found and killed.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct cgroup_limits {
  uint64_t tasks_max = 0;   // pids.max of each session; 0: no limit
  uint64_t memory_max = 0;  // memory.max of each session, in bytes; 0: no limit
};

// At start-up, while kobu may still be root (and before the spawner is
// forked, which then makes the sessions' cgroups itself, as root): finds
// kobu's own cgroup; on v2 moves kobu into <own>/server and enables the
// controllers the limits need for <own>/sessions; on v1 (only where v2
// cannot give them) makes the sessions' directory in each hierarchy; and
// clears sessions a previous run left there (their processes are killed). With owner (not (uid_t)-1) the tree is handed to
// that user and group the way a delegation does, so that kobu can make
// cgroups there after it has dropped to them. False, after one line on
// standard error naming the path and the reason, when any step fails:
// kobu must then end rather than run sessions without their limits. On
// success, logs which kind is in use ("session limits: cgroup v1 (pids, memory)").
bool cgroup_setup(const cgroup_limits &limits, uid_t owner, gid_t group);

// After the privilege drop: false, after one line on standard error, when
// kobu can no longer make the sessions' cgroups or move children into them.
bool cgroup_check_access();

// True once cgroup_setup has succeeded: every session gets a cgroup.
bool cgroup_enabled();

// The memory limit in words ("128 MiB"), for the ending of a session whose
// command the OOM killer ended.
void cgroup_memory_words(char *text, size_t size);

struct cgroup_session;

// Makes the cgroup of session number id with the limits. Null with errno
// set, after a log line, when it cannot be made; nothing is left then.
cgroup_session *cgroup_session_open(uint64_t id);

// In a forked child before its exec: moves the calling process into the
// session's cgroup (in every hierarchy), with async-signal-safe calls only. 0, or an errno.
int cgroup_session_join(const cgroup_session *cg);

// How many processes the OOM killer has ended in the cgroup of session
// number id, whoever made it (kobu, or its spawner); 0 when there is none.
uint64_t cgroup_oom_kills(uint64_t id);

// In a process that has closed every descriptor it did not make itself
// (the spawner, forked after cgroup_setup): opens the sessions' directory
// again. False with errno set.
bool cgroup_reopen();

// The session's process group is gone: removes its cgroup and frees cg. A
// cgroup that something still lives in (a process that left the group) has
// its members killed, and is kept and removed once it is empty: killed and
// looked at again on loop's timer (or cgroup_tick without a loop),
// whenever a session starts or ends, and at cgroup_end. Null does nothing.
void cgroup_session_close(uv_loop_t *loop, cgroup_session *cg);

// Without a loop: kills and tries to remove the kept cgroups again.
void cgroup_tick();

// Kills whatever lives in any session's cgroup, removes the cgroups, and
// this run's own cgroup when it has one; for the end of whoever made them
// (the spawner, and whoever outlives it), with waits of about a second.
void cgroup_kill_all();

// The orderly end: whatever is left in the sessions' cgroups is killed and
// the cgroups removed, waiting at most about a second.
void cgroup_end();
