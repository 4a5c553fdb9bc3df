// Connections and the sessions they show: starting a session for a
// connection, resuming one, handing the session's output to its connections,
// detaching when the last one goes, and the one way a session ends.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "base/json_ptr.h"
#include "net/tty_session.h"

// The close status of kobu's own range for a refused resume or join.
constexpr int close_reattach_refused = 4004;


// Registers the session layer's hooks; once, before the first session.
void attach_init();

// Connections open plus sessions detached: what --once, --exit-no-conn and
// the drain wait for.
int tty_open_count();

// JSON_INIT of a new session: makes the session and starts its command. On
// false the connection must close (the reason is set and announced).
bool attach_new_session(tty_session *conn, uint16_t columns, uint16_t rows);
// JSON_INIT with "resume" (of any JSON type, null too): checks and takes
// the session over. On false the connection closes with 4004 and the reason
// (set and announced here); a resume that is not an object with a string
// "id" and "secret" and, if any, a whole "offset" of 0 or more is refused.
bool attach_resume(tty_session *conn, json_object *resume, uint16_t columns, uint16_t rows);
// JSON_INIT with "open" (of any JSON type): a page of the same identity
// takes the session by its id alone, as a resume with the secret would. A
// stranger's or an unknown id is refused as a resume is (4004); an open
// that is not an object with a string "id" is "malformed request".
// Without authentication only with --list-anonymous-sessions.
bool attach_open(tty_session *conn, json_object *open, uint16_t columns, uint16_t rows);

// JSON_INIT with "join" (of any JSON type): a member joins a shared
// session with a link's role and secret. On false the connection closes with
// 4004 and the reason (set and announced here); a join that is not an object
// with a string "id", "role" and "secret" is refused.
bool attach_join(tty_session *conn, json_object *join, uint16_t columns, uint16_t rows);

// The keyboard of a shared session changed hands: the output now waits for
// the new holder, whose window's size the terminal takes.
void attach_keyboard_moved(term_session *session);

// The writable turn's output: the identity, the replay, or the next chunk
// of live output. True when it wrote a message.
bool attach_send_output(tty_session *conn);

// OUTPUT_RECEIVED: the client has received count bytes of output; false
// when the payload is not a count. Reading goes on once it is not far behind.
bool attach_output_received(tty_session *conn, const char *payload, size_t len);

// OUTPUT_RECEIVED: the client has received count bytes of output; false
// when the payload is not a count. Reading goes on once it is not far behind.
bool attach_output_received(tty_session *conn, const char *payload, size_t len);

// The connection is closing (CLOSED): it lets go of its session, which then
// detaches, or ends when it may not.
void attach_connection_closed(tty_session *conn);

// Closes one connection with status and reason once the output already due
// is sent (the close happens in the timer callback after the writable turn).
void close_connection(tty_session *conn, int status, const char *reason);


// After a connection has gone: --once and --exit-no-conn end the server
// when nothing is left, and a drain or the orderly end hears of it.
void attach_after_gone();

// The orderly end: every detached session ends (its child gets the close
// signal).
void attach_end_detached();
// Closes the timer of detached sessions; for the teardown.
void attach_close();
