// The address a client is known by: in the throttle, the per-peer bound,
// the audit log and the log. It is the far end of the socket, unless that
// is a trusted proxy (--trusted-proxy), which may name the client in a
// PROXY protocol header in front of the connection or in X-Forwarded-For.
#pragma once

#include <libwebsockets.h>

#include <string>

// What a trusted proxy's header said for the connection on fd, noted just
// before the library adopts it; the connection keeps it until it goes.
// client_address_forget drops a note whose connection never came to be.
void client_address_note(int fd, const std::string &address);
void client_address_forget(int fd);

// WSI_CREATE and WSI_DESTROY of protocol 0 move and drop the notes; other
// reasons are ignored.
void client_address_event(lws *wsi, lws_callback_reasons reason);

// The client's address for a request or connection (any stream of it):
// the proxy header's address where one was read, else the socket's peer;
// then, while that is a trusted proxy, the entry it added to the request's
// X-Forwarded-For. Without --trusted-proxy this is the socket's peer as the
// library writes it. "" when it has none (a UNIX socket).
void client_address(lws *wsi, char *buf, size_t size);
