// A viewer that comes to a session already running: a page that resumes
// it (with its id, secret and the offset of the output it has seen) takes
// it over from whoever shows it, and a member joins a shared one. The
// checks and the takeover; the messages are read and refused in net/attach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/session.h"
#include "session/viewer.h"

// The close status and words of a viewer a newer resume took over from.
constexpr int close_taken_over = 4003;
constexpr const char *taken_over_words = "this session was opened in another tab or window";

// Whether a session may still be resumed or joined: it has not begun to
// end and its child runs.
bool session_open_to_viewers(const term_session *session);
// Whether a resume with secret, by identity, from offset from may take the
// session: the secret and the identity match and the offset is not past
// the output (any offset, when the owner's count has a gap).
bool session_resume_allowed(const term_session *session, std::string_view secret, const std::string &identity,
                            uint64_t from);
// The resuming viewer's replay, made before anything changes so that a
// failure (no memory for the copy: false) leaves the session as it was;
// *redraw tells whether the terminal is to draw its screen again.
bool session_resume_replay(term_session *session, session_viewer *conn, uint64_t from, bool *redraw);
// The newest resume wins: the owner's other viewers are closed
// (close_taken_over), a detached session is attached again, conn gets the
// new secret (fresh, wiped here) and the terminal takes its size (nudged
// one row when it redraws).
void session_take_over(term_session *session, session_viewer *conn, std::string *fresh, uint16_t columns,
                       uint16_t rows, bool redraw);
// A member with a link joins (its replay made already): a detached session
// goes on with it. It becomes a member with share_add_member.
void session_join(term_session *session, session_viewer *conn, uint16_t columns, uint16_t rows);
