// Serving on a listening socket that kobu did not open (socket activation).
// libwebsockets 4.1 cannot take over a listening descriptor, so kobu accepts
// on it itself, from a libuv poll handle on the server's loop, and hands each
// accepted connection to the vhost as if the library had accepted it.
#pragma once

#include <libwebsockets.h>
#include <uv.h>

struct passed_acceptor;

// Starts accepting on the listening descriptor fd for vhost; the acceptor
// owns fd from then on. Returns null (fd left open, with the caller) when the
// poll handle cannot be started.
passed_acceptor *passed_acceptor_start(uv_loop_t *loop, lws_vhost *vhost, int fd);
// Stops taking new connections; the connections already accepted go on.
void passed_acceptor_pause(passed_acceptor *acceptor);
// Closes the handle and the descriptor; the record frees itself once the
// loop has run the handle's close callback. Null is ignored.
void passed_acceptor_close(passed_acceptor *acceptor);
