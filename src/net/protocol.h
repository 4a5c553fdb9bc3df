// The "tty" WebSocket protocol: one terminal session per connection. The
// record libwebsockets keeps for each is in tty_session.h, which the
// protocol table needs for its size.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "net/tty_session.h"

// The handler of every event of a "tty" connection.
int callback_tty(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                 size_t len) noexcept;

// The child has taken some of the session's input: a connection that
// stopped reading its browser over a long queue reads it again once little
// is left.
void connection_input_taken(tty_session *conn);

// Arms the connection's one timer for the nearest of its deadlines (its
// lifetimes, the idle return of a keyboard it holds); not while it closes.
void connection_arm_timer(tty_session *conn);
