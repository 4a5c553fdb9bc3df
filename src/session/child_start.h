// Starting a command's process on a terminal from the server itself.
//
// The child does not get a copy of the server's address space: copying the
// page tables of a server with a thousand sessions, and the copy-on-write
// faults in its heap after every fork, were most of what opening a session
// cost. It runs in the server's memory, on a stack of its own, until its
// exec; the calling thread waits until then (as with vfork), so everything
// the child reads stays as it was, and the child writes nothing the server
// reads: it allocates nothing, takes no lock and sets no variable.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct pty_options;

// A child that has not reached its exec this long after its start (a
// command on a file system that does not answer) is killed, and its
// session ends with "could not start `<command>`: timed out".
constexpr int child_start_timeout_ms = 10000;

// What the child needs, all of it made before the start.
struct child_plan {
  const pty_options *options;  // argv, cwd and cgroup are read
  char **env;                  // the whole environment (child_env)
  const char *oom_score;       // child_oom_score's text
  int terminal;                // the terminal's other side, close-on-exec
  int report;                  // write end of the exec report's pipe, close-on-exec
};

// Starts the child: a new session with the terminal as its controlling
// terminal and as descriptors 0 to 2, nothing else open, every signal at
// its default disposition and unblocked, in options->cgroup, then the
// command (child_exec). Every signal is blocked in the calling thread while
// the child starts, so that none reaches the server's handlers in it.
// Returns the pid, or -1 with errno when no child was made; the caller
// still owns the plan's descriptors.
// With started set, the child's pid is stored there as soon as the child
// exists, before the call returns (which it does only at the exec): another
// thread may read it (atomically) to kill a child that never gets there.
pid_t child_start(const child_plan &plan, pid_t *started = nullptr);

// The same start for a child of another kind (the spawner's): run(arg) in
// a process that shares the caller's memory until its exec, under the same
// rules (it allocates nothing, takes no lock, sets no variable, and never
// returns), with every signal blocked in the calling thread meanwhile and
// in the child until it puts the defaults back. argc is the command's
// argument count: exec may need room for that many on the stack. Returns
// the pid, or -1 with errno.
pid_t child_start_run(void (*run)(void *arg), void *arg, size_t argc, pid_t *started = nullptr);

// The same start with a copy of the caller's memory, as fork makes, but
// without the fork handlers the libraries registered: for a small process
// (the spawner) that must not wait for the child's exec. The child may
// write its copy; the rules for signals are those above. Returns the pid,
// or -1 with errno.
pid_t child_fork_run(void (*run)(void *arg), void *arg);
