// The address a client is known by: in the throttle, the per-peer bound,
// the audit log and the log. It is the far end of the socket, unless that
// is a trusted proxy (--trusted-proxy), which may name the client in a
// PROXY protocol header in front of the connection or in X-Forwarded-For.
#pragma once

#include <libwebsockets.h>

#include <string>

// What a trusted proxy's header said for a connection, noted as soon as the
// library has adopted it (its descriptor is not yet known to WSI_CREATE);
// the connection keeps it until it goes.
void client_address_note(lws *wsi, const std::string &address);

// WSI_DESTROY of protocol 0 drops the note; other reasons are ignored.
void client_address_event(lws *wsi, lws_callback_reasons reason);

// The client's address for a request or connection (any stream of it):
// the proxy header's address where one was read, else the socket's peer;
// then, while that is a trusted proxy, the entry it added to the request's
// X-Forwarded-For. Without --trusted-proxy this is the socket's peer as the
// library writes it. "" when it has none (a UNIX socket).
void client_address(lws *wsi, char *buf, size_t size);
