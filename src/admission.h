// Who may come in: the one authentication and admission check that the page,
// the token and the terminal sessions share. Every check answers with a
// reason, so that whoever refuses can say why and count it.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

enum class admission {
  ok,
  host,         // a loopback server without a credential, asked for a name it does not answer to
  auth,         // no credential or a wrong one (Basic, or the proxy's header absent)
  header,       // the proxy's header repeated, too long or not printable ASCII
  token,        // the first message did not carry the right token
  origin,       // a browser handshake from another site
  max_clients,  // --max-clients sessions are open already
  once,         // --once and a session is open already
  path,         // an upgrade to a path other than the ws path
  protocol,     // an upgrade that does not ask for the terminal protocol
};

// A short stable name for a reason ("ok", "auth", "max_clients", ...).
const char *admission_name(admission reason);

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

// Authentication of one request of either protocol: the proxy's header when
// --auth-header is set (its value, when admitted, is copied into user, which
// holds admission_user_size bytes; user may be null), else the Basic
// credential when one is set, else everyone. A guarded server first checks
// the Host (see admission_guard_hosts). Refusals are not logged here but a
// wrong Host and a malformed or repeated proxy header are, escaped.
admission admit_request(lws *wsi, char *user);

// Everything a WebSocket upgrade of the terminal protocol must pass, in this
// order: --once, --max-clients, admit_request, the ws path (copied into path,
// path_size bytes), the origin. Logs each refusal but an authentication one.
admission admit_upgrade(lws *wsi, char *user, char *path, size_t path_size);

// The token of the first message (null when it had none, or when it was not
// a string): admitted when no credential is set or when it equals the
// credential (compared in constant time). A wrong token is logged, never its
// text.
admission admit_token(const char *token, bool present);

// True when the browser's Origin names the host it connected to (Host, or
// :authority on HTTP/2). Exposed for the tests of its rules.
bool origin_matches_host(const char *origin, const char *host);
