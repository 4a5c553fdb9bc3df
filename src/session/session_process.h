// The bridge between a session and its child: building the child's command
// and environment, spawning it, and carrying its output, the progress of its
// input and its end back to the session through a link that outlives the
// session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/pty.h"
#include "session/session.h"

// What the session's owner does with what the child reports. Set once at
// start-up, before the first spawn; each runs on the loop and may end the
// session.
struct session_hooks {
  // A chunk read from the child (owned by the callee from then on).
  void (*output)(term_session *session, pty_chunk *chunk) noexcept;
  // The child has taken some of the session's input.
  void (*input_taken)(term_session *session) noexcept;
  // The child has ended; session->process is null already.
  void (*exited)(term_session *session, const pty_status *status) noexcept;
  // A start that queue_spawn had to queue has been made: rc is 0 (the
  // child runs) or what spawn_process returned. May end the session.
  void (*started)(term_session *session, int rc) noexcept;
};
void session_process_hooks(const session_hooks &hooks);

// What the child is started with besides the configured command.
struct child_request {
  char *const *args;    // the URL arguments, argc of them
  int argc;
  const char *user;     // the proxy's user, or "" / null
  const char *account;  // the account to run as, with a session per account; else null
  const char *peer;     // for the start event
  uint16_t columns;     // 0 keeps the default of 80 columns or 24 rows
  uint16_t rows;
  size_t headroom;      // free bytes in front of each chunk, for the frame header
};

// The child's argument vector: the configured command and its arguments,
// then the URL arguments, then a null. The array is new; the strings are
// borrowed. Freed with free().
char **build_args(char *const *args, int argc);
// The child's extra environment: TERM, and KOBU_USER when there is a user.
// The array and every string are new; free_env releases them.
char **build_env(const char *user);
void free_env(char **envp);

// The words for a command that the OOM killer ended over the session's
// memory limit (given in words): "out of memory (the session's limit is
// 128 MiB)". The close reason becomes "signal 9: " and these words.
std::string out_of_memory_words(const char *limit);

// The words for why a command could not be started: the system's words
// for err, but "timed out" for a start that did not reach its exec in time
// (its socket-flavoured words would mislead).
const char *start_error_words(int err);

// At start-up, after the privilege drop: one warning line on standard error
// when the command cannot be run with the PATH the children will have.
// kobu starts anyway; the command may appear later.
void warn_if_command_unrunnable(const char *command);

// Starts the configured command for the session; reading its output starts
// with the first session_read_next. Returns 0, or a negated errno when the
// child could not be started (nothing is left behind then, and no hook
// runs), or 1 while the start goes on off the loop: hooks.started then
// reports its outcome, unless stop_process came first.
// A start through the spawner always goes on off the loop; its -EPERM to
// hooks.started means the spawner refused the account (pty_spawn_refusal
// says why), which is neither logged nor announced here.
int spawn_process(term_session *session, const child_request &request);

// Starts the command now when this turn of the loop has spawns left (the
// result is returned as by spawn_process) or else queues the start and
// returns 1: the queue is served first in, at most a few spawns per turn,
// and hooks.started reports each outcome. Each start costs the loop a
// little, so sessions that ask at the same time start a few per turn while
// the loop goes on with the others' messages and output.
int queue_spawn(term_session *session, const child_request &request);
// Whether the session's start is queued.
bool spawn_queued(const term_session *session);
// Closes the queue's handles; for the teardown (the queue is empty by then).
void spawn_queue_close();

// The owner is ready for one more chunk of output.
void session_read_next(term_session *session);

// The session goes away before its child: the child is cut loose from it
// and signalled (see pty_close), and its later end is only logged. A start
// still queued is dropped.
void stop_process(term_session *session);
