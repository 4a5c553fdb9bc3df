// The bridge between a terminal session and its child: building the child's
// command and environment, spawning it, and carrying its output, the
// progress of its input and its end back to the session through a link that
// outlives the session.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <string>

#include "net/tty_session.h"
#include "session/pty.h"

// The child's argument vector: the configured command and its arguments,
// then the session's URL arguments, then a null. The array is new; the
// strings are borrowed (the session's live until its CLOSED callback).
// Freed with free().
char **build_args(tty_session *session);
// The child's extra environment: TERM, and KOBU_USER when the session has a
// user. The array and every string are new; free_env releases them.
char **build_env(tty_session *session);
void free_env(char **envp);

// WebSocket close status for a child's exit code: 1000 for 0, 1006 for
// anything else (a signal, or -1 when no status is known).
int close_status_for(int exit_code);
// The status and reason a session ends with once its child has ended: as
// above for other clients; for the page, close_status_failed instead of 1006.
// The reason is "exit N", or "signal N" when a signal ended the child.
void set_exit_close(tty_session *session, int exit_code, int exit_signal);

// The words for a command that the OOM killer ended over the session's
// memory limit (given in words): "out of memory (the session's limit is
// 128 MiB)". The reason becomes "signal 9: " and these words.
std::string out_of_memory_words(const char *limit);

// The status and reason a session ends with when its command could not be
// run at all (the exec failed with err): "could not start `command`: <the
// system's words for err>", the command cut to fit a close frame. The page
// gets 1011, which it shows with the reason; other clients 1006, as for any
// other failed command.
void set_start_failure_close(tty_session *session, const char *command, int err);

// At start-up, after the privilege drop: one warning line on standard error
// when the command cannot be run with the PATH the children will have.
// kobu starts anyway; the command may appear later.
void warn_if_command_unrunnable(const char *command);

// Starts the configured command for session at the given size (0 keeps the
// default of 80 columns or 24 rows) and asks for the first writable callback.
// False when the child could not be started; nothing is left behind then.
bool spawn_process(tty_session *session, uint16_t columns, uint16_t rows);

// The session goes away before its child: the child is cut loose from it
// and signalled (see pty_close), and its later end is only logged.
void stop_process(tty_session *session);
