// The "http-only" protocol: the page, the token, the redirect and auth.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <type_traits>

// Per-request record; libwebsockets allocates it zero-filled, so plain data.
struct http_session {
  char path[128];
  const unsigned char *buffer;  // body being streamed, or null
  const unsigned char *ptr;     // next byte to send
  uint64_t len;
};
static_assert(std::is_trivially_default_constructible_v<http_session> &&
              std::is_trivially_destructible_v<http_session>);

int callback_http(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                  size_t len) noexcept;

// The embedded page, made at build time from the page's single HTML file:
// one gzip member, its length, and its inflated size.
extern const unsigned char index_html[];
extern const unsigned int index_html_len;
extern const unsigned int index_html_size;
