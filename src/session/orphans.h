// Reaping the processes kobu did not start. A session's command may leave
// processes behind that outlive it (a daemon, `cmd &` before exit); the
// kernel makes them children of kobu when kobu is PID 1 (in a container),
// and kobu marks itself a child subreaper otherwise so that they are its own
// to reap, not another process's. Each is reaped once it ends, so none stays
// a zombie.
//
// The children kobu started itself (a session's command, the spawner) are
// never reaped here: each is waited for by its own owner, which needs its
// status. So the reaper first looks at an ended child without reaping it,
// and reaps it only when nobody waits for it.
#pragma once

#include <uv.h>

#include <sys/types.h>

// Marks kobu a child subreaper unless it is PID 1 and starts watching
// SIGCHLD on the loop. False (with one line on standard error) when SIGCHLD
// cannot be watched; a failed subreaper mark is a warning only, since then
// orphans go to the system's init as usual.
bool orphans_start(uv_loop_t *loop, bool (*waited_for)(pid_t pid));
// Reaps what has ended and closes the watch; for the teardown.
void orphans_close();
