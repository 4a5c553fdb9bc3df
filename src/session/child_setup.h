// What every command's process does between fork and exec, whoever forks
// it (the server itself, or the spawner for sessions of other users): the
// environment it gets, the descriptors it keeps, its standing with the
// out-of-memory killer, and how it reports that it could not run.
#pragma once

#include <cstddef>

// The child's environment: base (null: the process's own) without the
// service manager's entries, with the entries of envp put in as putenv
// would. Built before the fork, so that the child allocates nothing; the
// array is new (free() it), its strings are borrowed.
char **child_env(char *const *base, char *const *envp);

// Writes text without allocating; for the child between fork and exec.
void child_write_all(int fd, const char *text);

// Closes every descriptor above 2 but keep (-1: none), for kernels without
// close_range too.
void child_close_inherited(int keep);

// The out-of-memory score for a child, as the text the child writes: a
// runaway command is then chosen before kobu. Made before the fork.
void child_oom_score(char *text, size_t size);
// In the child: writes that text; a failure leaves the inherited score.
void child_set_oom_score(const char *text);

// Reports why the child cannot run the command, on the terminal (what, then
// the system's words for err), and ends it with a status made from err.
[[noreturn]] void child_failed(const char *what, int err);

// Puts the default disposition back for every signal; the caller has every
// signal blocked.
void child_reset_signals();

// Runs argv with env and an empty signal mask, found as execvp finds it in
// the PATH of env (the system's default when env has none). Sets no
// variable, so a child that shares the server's memory may call it. When
// the exec fails, its errno goes to report (the write end of a
// close-on-exec pipe, -1: none) and "execvp failed\n: <reason>" to the
// terminal, and the child ends.
[[noreturn]] void child_exec(char *const *argv, char **env, int report);
