// A session's viewers and its output to them: who attaches and lets go,
// the output read from the child held until every viewer that paces it has
// sent it (at most two chunks, so a slow browser slows the child down), the
// members off a shared session's keyboard woken together to read the
// history at their own pace, and the next piece of live output for each.
#pragma once

#include <cstdint>

#include "session/session.h"
#include "session/viewer.h"

struct pty_chunk;

// The viewer shows the session from now on; it takes the session's number
// in the logs.
void session_attach_viewer(term_session *session, session_viewer *conn);
// Lets go of the viewer's side of the attachment (its replay and secret go).
void session_unlink_viewer(session_viewer *conn);

// The first viewer has sent its first messages: output may flow.
void session_output_may_flow(term_session *session);
// Frees the chunks at the front that every pacing viewer has sent, and
// reads on once a slot is free.
void session_release_sent(term_session *session);
// A chunk read from the child (the session process's output hook).
void session_output_read(term_session *session, pty_chunk *chunk) noexcept;
// Whether the viewer has output due that it has not written yet.
bool session_output_due(const session_viewer *conn);
// Sends the viewer's next piece of live output from its writable turn; true
// when it wrote one.
bool session_send_live(term_session *session, session_viewer *conn);

// The viewer's client has received count bytes of output; reading goes on
// once no client that confirms is far behind.
void session_output_received(session_viewer *conn, uint64_t count);

// The session ends: it waits for the fan-out no more.
void session_output_forget(term_session *session);
// Closes the fan-out and the quiet timers; for the teardown.
void session_output_close();
