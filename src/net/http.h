// The "http-only" protocol: the page, the token, the redirect and auth.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <type_traits>

// Per-request record; libwebsockets allocates it zero-filled and frees it
// without a destructor, so plain data. A finished transaction that leaves the
// connection open gets a fresh one for the next request.
struct http_session {
  char path[128];               // the request path, cut to 127 characters
  const unsigned char *buffer;  // body being streamed, or null
  const unsigned char *ptr;     // next byte to send
  uint64_t len;                 // length of the body
  // A POST to <base>/sessions/end waits for its body, at most
  // sizeof(request) bytes; a longer one is refused whole.
  bool end_pending;
  bool request_too_long;
  size_t request_len;
  char request[512];
  char user[256];               // the proxy's user it was admitted as
};
static_assert(std::is_trivially_default_constructible_v<http_session> &&
              std::is_trivially_destructible_v<http_session>);

// --frame-ancestors: the CSP sources that may frame the page ("'none'" by
// default, so no site can overlay it with a decoy that steers the user's
// clicks and keys). frame_sources_problem says what is wrong with a value,
// or null when it is a list of sources that cannot end the directive or the
// header; http_set_frame_ancestors takes only such a value.
const char *frame_sources_problem(const char *sources);
void http_set_frame_ancestors(const char *sources);
const char *http_frame_ancestors();

// First entry of the protocol table: every plain HTTP request of the vhost,
// its writable and completion events, and the client-certificate check of
// TLS handshakes.
int callback_http(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                  size_t len) noexcept;
