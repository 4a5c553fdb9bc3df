// A "tty" connection's one timer, armed for the nearest of its deadlines
// (its lifetimes, the idle return of a keyboard it holds), and the reading
// of its browser resumed once the child has taken its input.
#pragma once

#include <libwebsockets.h>

#include <cstdint>

#include "net/tty_session.h"
#include "session/lifetime.h"

// The lifetimes count from the session's start and last activity once the
// connection shows one (a resumed session keeps its age), before that from
// the connection's own.
lifetime_next lifetime_of(tty_session *conn);
// Milliseconds until the nearest of the connection's deadlines; UINT64_MAX
// for none, 0 when one is due.
uint64_t nearest_wait_ms(tty_session *conn);
// Arms the connection's one timer for the nearest of its deadlines, if any.
void arm_lifetime(lws *wsi, tty_session *conn);

// Arms the connection's one timer for the nearest of its deadlines (its
// lifetimes, the idle return of a keyboard it holds); not while it closes.
void connection_arm_timer(tty_session *conn);

// The child has taken some of the session's input: a connection that
// stopped reading its browser over a long queue reads it again once little
// is left.
void connection_input_taken(tty_session *conn);
