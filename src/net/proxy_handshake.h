// Connections from a trusted proxy (--trusted-proxy) are taken aside before
// the library reads them: a PROXY protocol (version 2) header in front is
// read off, exactly and no further, and the connection is then handed to
// the library with the address the header names. libwebsockets 4.1 has no
// hook between accepting a connection and reading it, and reading on the
// loop must not wait, so the connection is watched on the loop (a poll
// handle and a deadline) and adopted when its header is in.
//
// A connection from a trusted proxy that starts without the header (its
// first byte is not the header's) is handed over untouched: such a proxy
// may name the client in X-Forwarded-For instead, and HAProxy's health
// checks come without one. A header that is not one kobu takes, or is
// still incomplete at the deadline, closes the connection.
#pragma once

#include <libwebsockets.h>
#include <uv.h>

// How long a trusted proxy has to send its header, or its first byte.
constexpr uint64_t proxy_header_deadline_ms = 10000;

// Called for each accepted connection (fd) before the library has it.
// False when the peer is no trusted proxy: nothing was done. True when the
// caller must close its descriptor and forget the connection: a copy of it
// is read here and adopted into vhost later (or closed if it fails).
bool proxy_handshake_take(uv_loop_t *loop, lws_vhost *vhost, int fd);

// Closes every connection still sending its header; for the teardown.
void proxy_handshakes_close();
