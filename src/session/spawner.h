// The server's side of the spawner: starting it at start-up, asking it for
// sessions and for signals, hearing of its children's ends, and noticing
// its death. Without --session-user none of this is used and the server
// forks its commands itself.
//
// Requests are answered at once, so each is one round trip on a blocking
// socket, except for spawns, which go on a socket of their own whose
// answers the loop reads as they come; the reaping of children is reported
// on another socket that the loop watches, and pings go there too. A spawner that does not answer, answers nonsense or ends is
// lost for good: every later request fails, and the server is told once,
// on the loop, so that it stops taking sessions and ends. The server never
// starts a command itself instead.
#pragma once

#include <uv.h>

#include <string>

#include "session/spawn_message.h"
#include "session/spawn_policy.h"

// Forks the spawner with the policy (see spawner_fork). False after one
// line on standard error.
bool spawner_start(const spawn_policy &policy, void (*forget_secrets)());

// A spawner was started and is not lost.
bool spawner_active();
// A spawner was started (lost or not): sessions must not be forked here.
bool spawner_in_use();
// The spawner's pid until it is reaped here, else -1.
int spawner_process_id();

// Once the loop runs: watches the exit socket, and calls on_lost once, on
// the loop, with the reason when the spawner is lost.
void spawner_watch(uv_loop_t *loop, void (*on_lost)(const char *why));
// The pty layer's part: exited for every reaped child, lost (before the
// server's on_lost) when the spawner is lost. Both run on the loop.
void spawner_on_events(void (*exited)(const spawn_exit &exit), void (*lost)());

// The spawner's answer to a spawn, on the loop: rc 0 with the terminal's
// master side, a pid descriptor and the pid (the callee owns both
// descriptors); else a negated errno and no descriptor (-EPERM: the policy
// refused it, for reason; -ECONNRESET: the spawner is lost).
typedef void (*spawner_spawned_cb)(void *arg, int rc, int master, int pidfd, int pid, const std::string &reason);
// Asks for a session's command on the spawn socket without waiting: 0, and
// cb comes once (never inside this call); or a negated errno at once and
// no callback.
int spawner_spawn_async(const spawn_request &request, spawner_spawned_cb cb, void *arg);
// Signals a child's group (see the spawner's rules); 0 or a negated errno.
int spawner_signal(int pid, int sig);
// Whether a child's group still has a member: 1, 0, or negative when the
// spawner cannot say.
int spawner_alive(int pid);
// The server has let go of a child.
void spawner_forget(int pid);

// The orderly end: closes the sockets, so that the spawner ends, and waits
// a bounded time for it. The loop must run once more for the watcher's
// close callback.
void spawner_stop();
