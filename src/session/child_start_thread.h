// Starting a command's process without holding the loop: the start (see
// child_start.h), which waits until the child's exec, runs on a thread of
// its own, and the loop hears of its end as an event. A child that has not
// reached its exec by the deadline (a command on a file system that does
// not answer) is killed; the start then ends as well, as timed out. (The
// thread sanitizer's builds fork, and do not wait for the exec: there a
// start that stalls is not bounded.)
#pragma once

#include <sys/types.h>
#include <uv.h>

#include "session/child_start.h"

struct child_start_job;

// On the loop, once: pid (or -1 with err) as child_start gave it, when the
// start returned before its deadline; else at the deadline, -1 with
// ETIMEDOUT and timed_out: the child has been killed, and the job reaps it
// once the start returns (a file system that never answers may hold it for
// good).
typedef void (*child_started_cb)(pid_t pid, int err, bool timed_out, void *arg);
// After the callback, once the thread is done with the plan: on the loop,
// or, after a deadline, on the start's own thread (it may only free memory).
typedef void (*child_start_release_cb)(void *arg);

// Starts plan's child on a new thread; everything the plan points to must
// stay as it is until release has run. 0, or a negated errno when the
// thread could not be made (no callback then).
int child_start_async(uv_loop_t *loop, const child_plan &plan, child_started_cb cb, child_start_release_cb release,
                      void *arg);

// Whether pid is a child on its way to the exec, or one that has just got
// there and not yet been handed over: its end is the start's to take, not
// a reaper's of children nobody waits for.
bool child_start_owns(pid_t pid);

// The process is about to end without its orderly end: SIGKILL to every
// child still on its way to the exec.
void child_start_kill_all();
