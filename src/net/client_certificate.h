// The client certificate the TLS handshake of a connection verified.
#pragma once

#include <libwebsockets.h>

#include <string>

// Its whole subject ("/CN=.../O=..."), or "" without one.
std::string certificate_subject(lws *wsi);
// Its subject's common name, or "" without one.
std::string certificate_common_name(lws *wsi);
