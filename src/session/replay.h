// What a viewer is sent before live output: the history after the offset a
// resuming page names, or, when that has gone or for a member that joins or
// fell behind, a reset to the tracked modes and the history from a clean
// cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/session.h"
#include "session/viewer.h"

// A replay goes out in messages of at most this much, the size of a chunk
// of live output, so one replay does not hold up the loop.
constexpr size_t replay_piece = 64 * 1024;
// A member of a shared session that does not hold the keyboard may fall
// this far behind the output it has not sent yet; past it, it starts again
// from the history instead of holding anything up.
constexpr uint64_t member_queue_bytes = 256 * 1024;

// The replay of a resume from offset from; *redraw tells whether the
// history had lost it. False when there is no memory for the copy.
bool session_build_replay(term_session *session, session_viewer *conn, uint64_t from, bool *redraw);
// Starts conn over from a clean cut at or after from. False when there is
// no memory for the prelude.
bool session_start_from_history(term_session *session, session_viewer *conn, uint64_t from);
// A member that fell behind starts again from the history's tail.
void session_resync(term_session *session, session_viewer *conn);
// Whether conn, which does not pace the child, is over its bound.
bool session_behind(const term_session *session, const session_viewer *conn);
// Sends the next piece of conn's replay from its writable turn.
void session_send_replay_piece(session_viewer *conn);
