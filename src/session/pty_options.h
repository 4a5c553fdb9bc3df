// What starting a command on a terminal is given (pty_spawn, session/pty.h):
// the command, its environment and directory, the terminal's size, the
// close signal and its grace, and the owner's callbacks. Apart from the
// layer, so that the code that starts the child reads it without the rest.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

struct pty_process;
struct pty_chunk;
struct pty_status;
struct cgroup_session;

// Output callback: a chunk (owned by the callee from then on) with end false,
// or null with end true once the output has ended. Called at most once per
// pty_read_next.
typedef void (*pty_read_cb)(pty_process *process, pty_chunk *chunk, bool end);
// Exit callback: exactly once per spawned child, after it has been reaped and
// after its output has been delivered (or the owner detached).
typedef void (*pty_exit_cb)(pty_process *process, const pty_status *status);
// Input callback: a write queued by pty_write has finished (or was cancelled),
// so the queue of input for the child is shorter.
typedef void (*pty_written_cb)(pty_process *process);

// What the caller asks for. pty_spawn reads it and keeps none of its
// pointers: the strings need to live only for the call.
struct pty_options {
  char *const *argv = nullptr;  // the command and its arguments, null-terminated
  char *const *envp = nullptr;  // "name=value" entries put over the inherited environment
  const char *cwd = nullptr;    // the child's directory; null keeps the server's
  uint16_t columns = 80;
  uint16_t rows = 24;
  int close_signal = SIGHUP;      // sent by pty_close
  int64_t close_grace_ms = 5000;  // then SIGKILL; 0 at once, negative never
  uint64_t session_id = 0;        // the owner's session number, for log lines
  size_t headroom = 0;            // free bytes in front of each chunk's data
  pty_read_cb read_cb = nullptr;
  pty_exit_cb exit_cb = nullptr;
  pty_written_cb written_cb = nullptr;  // optional
  void *data = nullptr;                 // the owner's link; never looked into
  // Read only when sessions are started by the spawner (--session-user),
  // which runs its own copy of the command with its own environment: what
  // of the session goes with the request.
  const char *account = nullptr;      // the authenticated name, for a session per account
  const char *kobu_user = nullptr;    // KOBU_USER for the child, or null
  char *const *url_args = nullptr;    // the URL arguments (url_argc of them)
  int url_argc = 0;
  // The session's cgroup (session/cgroup.h), joined by the child before its
  // exec; a child that cannot join fails rather than run without limits.
  // Once the spawn succeeds the layer owns it and closes it when the
  // process group is gone; a spawn that fails leaves it to the caller.
  cgroup_session *cgroup = nullptr;
};
