// Who may come in: the one authentication and admission check that the page,
// the token and the terminal sessions share. Every check answers with a
// reason, so that whoever refuses can say why and count it.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "service/events.h"

// What is being asked for; each route has its own checks, in this order
// (a step that does not apply to the route is skipped):
//   TLS: nothing but TLS on the TLS port (tls)
//   the upgrade's protocol: no h2c, only the terminal subprotocol (protocol)
//   a replay serves no session (path)
//   capacity: serving, --once, --max-clients (draining, once, max_clients)
//   Host on a guarded loopback server (host)
//   authentication: the proxy's header or the Basic credential (auth, header)
//   the ws path (path), the Origin (origin)
enum class admission_route {
  upgrade,       // any upgrade, before the library answers it: TLS, h2c
  other_socket,  // a WebSocket upgrade that asked for no terminal subprotocol
  terminal,      // a WebSocket upgrade of the terminal protocol: every step
  probe,         // /healthz and /readyz: TLS only
  readiness,     // whether /readyz says ready: capacity, without --once
  request,       // every other HTTP request: TLS, Host, authentication
  metrics,       // <base>/metrics: as request, but with --metrics-credential
                 // that credential alone instead of the page's authentication
  own_sessions,  // <base>/sessions and its end: as request, then an Origin
                 // (required with origin_required) that names the Host
  preview,       // what the terminal route would answer an already
                 // authenticated page now: capacity and Origin (when the
                 // request has one), logging nothing
};

struct admission_ask {
  admission_route route;
  const char *upgrade = nullptr;  // upgrade: the protocol the client asked for
  char *user = nullptr;           // terminal, request: admission_user_size bytes for the proxy's user, or null
  char *path = nullptr;           // terminal: room for the ws path, path_size bytes
  size_t path_size = 0;
  bool origin_required = false;   // own_sessions: a request without an Origin is refused
};

// The one admission check of every request and upgrade: refusal::none, or
// why it must be refused. Refusals are logged here (not an authentication
// one, nor anything on the preview route); the caller answers and announces
// them.
refusal admit(lws *wsi, const admission_ask &ask);

// The proxy's user name is at most this many bytes; it fits user buffers of
// admission_user_size (with its NUL).
constexpr size_t admission_user_max = 255;
constexpr size_t admission_user_size = admission_user_max + 1;

// DNS rebinding: a web page whose own name resolves to 127.0.0.1 is, to the
// browser, the same site as a kobu on loopback, so Origin checks cannot tell
// them apart; only the Host header still names what the browser meant to
// reach. When guarding is on (a loopback or UNIX-socket listener without a
// credential), requests must name a loopback host or an allowed one.
void admission_guard_hosts(bool on);
bool admission_guards_hosts();

// Adds a name (--allowed-host) that a guarded server answers to besides the
// loopback ones: a host name or an address, IPv6 in brackets, no port.
// False after one line on standard error when it cannot be such a name.
bool admission_allow_host(const char *name);
// The allowed names, comma-separated ("" without any), for the printout.
const char *admission_allowed_hosts();

// Whether a Host header value (with or without a port) is localhost,
// 127.0.0.0/8, [::1] or an allowed name. Exposed for the tests of its rules.
bool host_is_allowed(const char *host);

// The pure parts of the two credentials, exposed for the tests and the
// fuzzer. An Authorization value (len bytes) is the credential when it is
// "Basic " and then exactly the credential, compared in constant time. A
// proxy's header value (len bytes) is a user name when it is at most
// admission_user_max bytes of printable ASCII: it goes into the child's
// environment, so anything else is refused rather than cut or cleaned.
bool authorization_is_credential(const char *value, size_t len, const char *credential);
bool proxy_user_is_valid(const char *value, size_t len);

// The token of the first message (null when it had none, or when it was not
// a string): admitted (refusal::none) when no credential is set or when it
// equals the credential (compared in constant time), else refusal::token. A
// wrong token is logged, never its text.
refusal admit_token(const char *token, bool present);

// True when the browser's Origin names the host it connected to (Host, or
// :authority on HTTP/2). Exposed for the tests of its rules.
bool origin_matches_host(const char *origin, const char *host);
