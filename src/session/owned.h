// An identity's own sessions: the list its Sessions panel shows, and the
// end it asks for on purpose. Only resumable sessions (those with an id)
// belong to anyone; the identity is compared as a resume compares it.
#pragma once

#include <string>
#include <string_view>

#include "session/session.h"

// The close status and words of the viewers of a session its owner ended
// from another page.
constexpr int close_ended_by_owner = 4007;
constexpr const char *ended_by_owner_words = "the session was ended from the Sessions panel";

// The JSON list of identity's sessions that are still open: for each its
// id, title (the command), started and last_activity (seconds since the
// epoch), columns and rows, state ("attached" or "detached", with
// seconds_left for the latter), viewers and instance; and ask_resume,
// whether a new tab is to offer the detached ones first. Never a secret.
std::string sessions_owned_json(const std::string &identity, bool ask_resume);

// identity's session with this id, open to viewers; null when there is
// none (unknown, ended, or another identity's: the caller cannot tell).
term_session *sessions_find_owned(std::string_view id, const std::string &identity);

// Ends the session as its owner asked: its viewers are closed with
// close_ended_by_owner, its child gets the close signal (then SIGKILL after
// --close-timeout).
void session_end_by_owner(term_session *session);
