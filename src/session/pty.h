// Commands on pseudo-terminals, driven from the server's libuv loop.
//
// The caller describes the child in a pty_options and hands it to pty_spawn
// once; from then on the layer owns the handle and frees it itself, after
// the exit callback has returned (the owner drops every pointer to it inside
// that callback). A spawn that fails leaves the caller nothing to release
// and runs no callback.
//
// Pacing: output is read one chunk at a time. The owner asks for each chunk
// with pty_read_next once it has room for it, so a slow reader throttles the
// child through the pseudo-terminal instead of filling memory. An owner that
// asks again from inside the output callback keeps reading running without a
// pause, which is how it reads one chunk ahead while sending the previous.
// pty_pause and pty_resume are the client's own flow control on top of that:
// while paused nothing is read, whatever the owner asks for.
//
// Ending: pty_close sends the close signal to the child's process group and,
// when the group outlives the grace, SIGKILL. The handle lives on after the
// exit callback until the group is gone or has been killed, so a child that
// ignores the hang-up cannot outlast its session. A pid is signalled only
// while the child is unreaped (the loop reaps it in the same callback that
// learns of its end), so a signal can never reach a reused pid; after the
// reap only the group is signalled, and only while it has members.
#pragma once

#include <uv.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "session/pty_options.h"

// A chunk of output: len bytes at data, with pty_options::headroom bytes
// free right in front of them, so that the owner can put its own header
// there and send the chunk without copying it. One allocation.
struct pty_chunk {
  char *data;
  size_t len;
};

void pty_chunk_free(pty_chunk *chunk);

struct pty_process;
struct cgroup_session;

// How a child ended.
struct pty_status {
  int exit_code;    // 0 to 255; 128+signal for a signal; -1 when unknown
  int exit_signal;  // the signal that ended the child, else 0
  int exec_error;   // errno of a failed exec of argv[0], else 0
};

// Starts the child. Returns 0 and the handle in *out, or a negated errno
// (also left in errno); on failure the child, if it was started, has been
// killed and reaped, no callback ever runs and there is nothing to release
// (handles already made close on the loop's next turns, so it must run on).
// The child gets descriptors 0 to 2 only (the terminal), default signal
// dispositions and an empty mask; argv[0] is looked up in the PATH of the
// child's environment. The call returns once the child has exec'd or ended
// (see child_start.h); a cwd it cannot enter ends it with
// "chdir failed: <reason>" on the terminal and a non-zero status, and so
// does a cgroup it cannot join ("cannot join the session's cgroup: ..."); a failed
// exec writes "execvp failed\n: <reason>" there and is reported in
// pty_status::exec_error. Without a command (argv or argv[0] null) the
// result is -EINVAL.
//
// When the server has a spawner, only pty_spawn_async starts commands (the
// spawner forks and execs them, see spawner.h); this returns -EINVAL.
int pty_spawn(uv_loop_t *loop, const pty_options *options, pty_process **out);

// The end of a start made by pty_spawn_async, on the loop: rc 0 and the
// handle, or a negated errno and null (nothing is left then, the cgroup
// closed too).
typedef void (*pty_started_cb)(pty_process *process, int rc, void *arg);
// pty_spawn without holding the loop until the child's exec: the part that
// waits for it (and for a file system that stalls it) runs on a thread of
// its own. Returns 1 when the result comes to cb (on a later turn of the
// loop), or a negated errno known at once (nothing is left then). With a
// spawner, the spawner's answer comes the same way (it does not wait for
// the exec either), and -EPERM means that its policy refused the request:
// the reason is pty_spawn_refusal() until the next refusal. A child that
// has not reached its exec within child_start_timeout_ms is killed, and
// the start ends with -ETIMEDOUT at once (the child is reaped whenever it
// goes). Once 1 is returned, the cgroup is the layer's either way.
int pty_spawn_async(uv_loop_t *loop, const pty_options *options, pty_started_cb cb, void *arg);
const char *pty_spawn_refusal();

// The owner's link, the child's pid, and the terminal's master descriptor
// (for looking at its modes; -1 once the exit has been reported).
void *pty_data(const pty_process *process);
int pty_pid(const pty_process *process);
int pty_fd(const pty_process *process);
// The size the terminal has now.
void pty_size(const pty_process *process, uint16_t *columns, uint16_t *rows);

// The callbacks never run inside one of the calls below; they come from the
// layer's own loop callbacks. Each call takes a null handle and does nothing.
//
// The owner is ready for one more chunk; reading starts unless paused. A
// request that is still open makes a second call do nothing.
void pty_read_next(pty_process *process);
// The client's flow control: nothing is read between pause and resume.
void pty_pause(pty_process *process);
void pty_resume(pty_process *process);
// The owner goes away: no more output is read or delivered, no more written
// callbacks come, and the exit callback follows the child's reaping at once.
void pty_detach(pty_process *process);

// Writes len bytes to the terminal: what it takes now at once, a copy of
// the rest queued behind earlier input. Returns 0, or a negative libuv
// error (UV_ESRCH without a handle, UV_EBADF once the exit has been
// reported).
int pty_write(pty_process *process, const char *data, size_t len);
// Bytes of input queued for the child and not yet taken by the terminal.
size_t pty_write_queue_size(const pty_process *process);
// Gives the terminal a new size; false for a 0 member or a closed terminal.
bool pty_resize(pty_process *process, uint16_t columns, uint16_t rows);
// The owner goes away and the child must end: detaches (see pty_detach),
// sends close_signal and SIGCONT (a stopped group acts on nothing else) to
// the group, and SIGKILL to the group if it is still alive close_grace_ms
// later. A child that has ended by itself already gets the same for the
// members of its group that are left.
void pty_close(pty_process *process);

// The process is about to end without its orderly end: SIGKILL to the group
// of every child the layer still has a handle of (and to the child alone
// when its group does not exist yet), so that none outlives the server.
// Nothing is reaped or freed; the process must exit right after.
void pty_kill_all();

// Whether pid is a child this layer started and waits for (it reaps it
// through its pid descriptor); the spawner's children are the spawner's.
bool pty_waits_for(int pid);

// Why the child could not exec file when its PATH is path (null: unset),
// found the way the child's execvp finds it: 0 when it would run, else an
// errno (ENOENT when nothing of that name exists, EACCES when what exists
// cannot be run). A look now: the file may appear or go later.
int pty_command_error(const char *file, const char *path);
