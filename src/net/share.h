// The messages of a shared session's members: SHARE_STATE written for
// each, SHARE_COMMAND read, and what a member is known by and its socket's
// bound, which come from the connection. The rules are the session's
// (session/members.h).
#pragma once

#include <cstddef>

#include "net/tty_session.h"
#include "session/members.h"

// The name conn's member is known by, from its authentication (the proxy's
// user, the Basic user, a client certificate's name), as valid UTF-8
// without control characters, cut to fit; "" for none.
void share_name_member(tty_session *conn);
// A joined connection's socket keeps little unsent; what it may hold is
// counted in the metrics.
void share_bound_send_buffer(tty_session *conn);

// A SHARE_COMMAND message; anything not understood is ignored (logged
// once per connection), what it asks goes to the rules.
void share_command(tty_session *conn, const char *payload, size_t len);

// Writes conn's SHARE_STATE (from the writable callback); false when the
// connection did not take it.
bool share_send_state(tty_session *conn);
