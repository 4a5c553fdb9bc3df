// Starting a child on a new pseudo-terminal without copying the server.
#pragma once

#include <sys/types.h>

struct winsize;

// The child's part: runs in the child once it leads a new session with the
// terminal as its controlling terminal and as descriptors 0 to 2. It must end
// in exec or _exit. It shares the server's memory (the server is suspended
// until it has done either), so it may only make system calls and write into
// its own stack: no allocation, no global the server reads.
using pty_child_fn = void (*)(void *arg);

// Opens a terminal of the given size and starts child(arg) on it. Returns the
// child's pid and leaves the close-on-exec master in *master; returns -1 with
// errno set when the terminal or the child could not be made, and then no
// child exists and nothing is left open.
pid_t pty_fork_exec(int *master, const winsize *size, pty_child_fn child, void *arg);
