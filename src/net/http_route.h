// Which answer a plain HTTP request gets, by its path alone: the pure part
// of the HTTP service, apart from libwebsockets so that it can be tested and
// fuzzed as the server runs it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class http_route {
  healthz,          // <base>/healthz
  readyz,           // <base>/readyz
  metrics,          // <base>/metrics, with --metrics
  replay_page,      // <base>/replay, with --replay
  replay_cast,      // <base>/replay.cast, with --replay
  replay_redirect,  // the index or the base path, with --replay: to <base>/replay
  chunk,            // <base>/chunks/ and more: a part of the page
  licenses,         // <base>/licenses.txt: the notices of kobu and what it carries
  token,            // the token path
  sessions,         // <base>/sessions: the caller's own sessions (JSON)
  sessions_end,     // <base>/sessions/end: the caller ends one of them (POST)
  base_redirect,    // the base path without its slash: to the index path
  index,            // the page
  not_found,
};

// What the request for path (len bytes, not NUL-terminated, the query left
// off) routes to under the current endpoints. The full path is compared, so
// a longer path that merely begins with an endpoint never matches it.
http_route route_request(const char *path, size_t len, bool metrics, bool replay);

// The Location of the redirect to https for a request whose Host (or
// :authority) is host, len bytes: "https://HOST/". "" when the host holds
// anything but the characters of a name, an address and a port, so that no
// text of the client's can end the header or change what the URL means.
// The name in a chunk's path, "<base>/chunks/<name>.js" ("" when the path
// is no such thing), for a path that routes to http_route::chunk.
std::string_view chunk_name(const char *path, size_t len);

std::string https_redirect_location(const char *host, int len);
