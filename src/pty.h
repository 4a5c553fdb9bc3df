// Commands on pseudo-terminals, driven from the server's libuv loop.
//
// Ownership: process_init makes a record that the caller owns until
// pty_spawn succeeds. After a successful spawn the layer owns the record and
// frees it itself, on a later loop iteration, after the exit callback has
// returned; the owner must drop every pointer to it inside that callback and
// never call process_free on it. After a failed spawn no callback ever runs
// and the owner releases the record with process_free, which then frees the
// record itself too.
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
// when the group outlives the grace, SIGKILL. The record lives on after the
// exit callback until the group is gone or has been killed, so a child that
// ignores the hang-up cannot outlast its session. A pid is signalled only
// while the child is unreaped (its exit watch learns of the end without
// reaping; the loop reaps), so a signal can never reach a reused pid; after
// the reap only the group is signalled, and only while it has members.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>

// An owned byte buffer; base is null when len is 0.
struct pty_buf {
  char *base;
  size_t len;
};

struct pty_process;

// Output callback: a chunk (owned by the callee from then on) with end false,
// or null with end true once the output has ended. Called at most once per
// pty_read_next.
typedef void (*pty_read_cb)(pty_process *process, pty_buf *buf, bool end);
// Exit callback: exactly once per spawned child, after it has been reaped and
// after its output has been delivered (or the owner detached).
typedef void (*pty_exit_cb)(pty_process *process);
// Input callback: a write queued by pty_write has finished (or was cancelled),
// so the queue of input for the child is shorter. Optional.
typedef void (*pty_written_cb)(pty_process *process);

struct pty_process {
  int pid;                       // 0 until spawned
  std::atomic<int> exit_code;    // -1 until final; 128+signal for a signal
  std::atomic<int> exit_signal;  // signal that ended the child, else 0
  int exec_error;                // errno of a failed exec of argv[0], else 0
  int exec_report_fd;            // the child's report on its exec, until read
  uint16_t columns;              // 80 by default
  uint16_t rows;                 // 24 by default
  int fd;                        // master side; used for resizing
  char **argv;                   // owned array, strings not owned
  char **envp;                   // owned array and strings
  char *cwd;                     // owned, or null
  uv_loop_t *loop;               // not owned
  uv_async_t async;              // the layer's own wake-up
  uv_poll_t *exit_watch;         // the child's pid descriptor, readable at its end
  int pidfd;                     // that descriptor, or -1
  uv_pipe_t *in;                 // written by pty_write
  uv_pipe_t *out;                // read one chunk at a time
  bool paused;                   // the client asked to pause
  pty_read_cb output_cb;
  pty_exit_cb exit_cb;
  void *ctx;                     // the owner's link; never looked into
  int close_signal;              // sent by pty_close; SIGHUP by default
  int64_t close_grace_ms;        // then SIGKILL; 0 at once, negative never
  pty_written_cb written_cb;     // set by the owner when it bounds its input
  uint64_t session_id;           // the owner's session number, for log lines
  // State private to the layer. Two events end a child's record, in either
  // order: the end of its output (reported, or the owner detached) and its
  // reaping (the loop has taken in the child's end). Whichever
  // handler sees the second one reports the exit and closes the handles.
  bool spawned;          // child, pipes, wake-up handle and exit watch exist
  bool async_open;       // async (and timer) initialised: their close frees the record
  bool want_chunk;       // the owner asked for a chunk and has not received it
  bool reading;          // uv_read_start is active on out
  bool read_failed;      // reading could not start: the end is due instead
  bool detached;         // the owner wants no more output
  bool output_ended;     // the end of the output has been reported
  std::atomic<bool> waited;  // set once waitpid is done
  bool reaped;           // the loop has taken in the child's end
  bool drain_bounded;    // others hold the terminal: only drain_left more bytes
  bool exit_reported;    // the exit callback has run; handles are closing
  size_t drain_left;     // bytes still to deliver when drain_bounded
  // Ending the process group, which may outlive the exit callback.
  uv_timer_t timer;      // the grace deadline, then polls for an empty group
  bool closing;          // the close signal has gone out
  bool killed;           // SIGKILL has gone to the group
  uint64_t deadline;     // loop time at which the group gets SIGKILL
  // Every spawned record not yet freed, for pty_kill_all.
  pty_process *prev_live;
  pty_process *next_live;
};

pty_buf *pty_buf_init(const char *base, size_t len);
void pty_buf_free(pty_buf *buf);

// A new record: 80 columns, 24 rows, exit code -1, close signal SIGHUP with a
// grace of 5 s. Takes ownership of the argv array (not its strings) and of
// envp with its strings.
pty_process *process_init(void *ctx, uv_loop_t *loop, char **argv, char **envp);

// Starts the child. Returns 0, or a negated errno (also left in errno); on
// failure the child, if it was forked, has been killed and reaped, neither
// callback ever runs, and the caller releases the record with process_free.
// The child gets descriptors 0 to 2 only (the terminal), default signal
// dispositions and an empty mask; a cwd it cannot enter ends it with
// "chdir failed: <reason>" on the terminal and a non-zero status.
int pty_spawn(pty_process *process, pty_read_cb output_cb, pty_exit_cb exit_cb);

// Why the child could not exec file when its PATH is path (null: unset),
// found the way the child's execvp finds it: 0 when it would run, else an
// errno (ENOENT when nothing of that name exists, EACCES when what exists
// cannot be run). A look now: the file may appear or go later.
int pty_command_error(const char *file, const char *path);

// True while the child exists (a child not yet reaped counts as running).
bool process_running(pty_process *process);

// The callbacks never run inside one of the calls below; they come from the
// layer's own loop callbacks.
//
// The owner is ready for one more chunk; reading starts unless paused. A
// request that is still open makes a second call do nothing.
void pty_read_next(pty_process *process);
// The client's flow control: nothing is read between pause and resume.
void pty_pause(pty_process *process);
void pty_resume(pty_process *process);
// The owner goes away: no more output is read or delivered, and the exit
// callback follows the child's reaping at once.
void pty_detach(pty_process *process);

// Queues buf for the terminal and takes ownership of it in every case.
// Returns 0, or a negative libuv error (UV_ESRCH without a record).
int pty_write(pty_process *process, pty_buf *buf);
// Bytes of input queued for the child and not yet taken by the terminal.
size_t pty_write_queue_size(const pty_process *process);
// Applies columns and rows; false for a null record or a 0 member.
bool pty_resize(pty_process *process);
// Sends sig to the child's whole process group; to the child alone while
// that group does not exist yet (before the child's setsid). After the reap
// only a group that still has members is signalled. False when nothing was
// signalled.
bool pty_kill(pty_process *process, int sig);
// The owner goes away and the child must end: detaches (see pty_detach),
// sends close_signal and SIGCONT (a stopped group acts on nothing else) to
// the group, and SIGKILL to the group if it is still alive close_grace_ms
// later. A child that has ended by itself already gets the same for the
// members of its group that are left.
void pty_close(pty_process *process);

// The process is about to end without its orderly end: SIGKILL to the group
// of every child the layer still has a record of (and to the child alone
// when its group does not exist yet), so that none outlives the server.
// Nothing is reaped or freed; the process must exit right after.
void pty_kill_all();

// Releases a record that was never spawned or whose spawn failed, together
// with what it holds: the record's memory goes at once, or on a later loop
// iteration when the failed spawn had already made its wake-up handle (so the
// loop must run on). For a spawned record it only detaches the owner: such a
// record is always freed by the layer after its exit callback.
void process_free(pty_process *process);
