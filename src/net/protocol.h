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
