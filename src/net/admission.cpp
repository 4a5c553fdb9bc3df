#include "net/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/loopback.h"
#include "base/secure.h"
#include "base/utils.h"
#include "net/client_address.h"
#include "net/custom_headers.h"
#include "service/service.h"
#include "service/settings.h"

namespace {

// Origin and Host are compared as copies of this size; longer ones never match.
constexpr int host_copy_size = 256;

// Header values are escaped into this much room before they are logged.
constexpr size_t log_value_size = 200;

// The longest DNS name; an allowed name is at most this long.
constexpr size_t host_name_max = 253;

// Room for a peer's address in a log line.
constexpr size_t peer_name_size = 50;

bool guard_hosts = false;
// --allowed-host names, lower-cased, as they appear in Host without a port.
std::vector<std::string> allowed_hosts;
std::string allowed_hosts_text;

bool name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool address_char(char c) { return isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// A host name or IPv4 address, or an IPv6 address in brackets: the forms a
// browser writes in Host before the port.
bool valid_host_name(const std::string &name) {
  if (name.empty() || name.size() > host_name_max) return false;
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    for (size_t i = 1; i + 1 < name.size(); i++)
      if (!address_char(name[i])) return false;
    return true;
  }
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

// Splits a Host value into its host part (brackets kept) and checks that
// what follows is nothing or ":" and a port number.
bool split_host(const char *value, std::string *host) {
  const char *end = nullptr;
  if (value[0] == '[') {
    end = strchr(value, ']');
    if (end == nullptr) return false;
    end++;
  } else {
    end = strchr(value, ':');
    if (end == nullptr) end = value + strlen(value);
  }
  if (*end != '\0') {
    if (*end != ':') return false;
    const char *port = end + 1;
    size_t digits = strspn(port, "0123456789");
    if (digits == 0 || digits > 5 || port[digits] != '\0') return false;
  }
  host->assign(value, end);
  for (char &c : *host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return !host->empty();
}

bool loopback_host(const std::string &host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return is_loopback(v4);
  if (host.size() < 3 || host.front() != '[') return false;
  std::string inner = host.substr(1, host.size() - 2);
  in6_addr v6;
  return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && is_loopback(v6);
}

// True when the Authorization header is "Basic " followed by the credential.
// The copy is sized to that text, so a longer header does not fit and counts
// as absent, whatever the credential's length; the credential itself is
// compared in constant time.
bool has_credential(lws *wsi, const char *credential) {
  const size_t credential_len = strlen(credential);
  std::string copy(credential_len + 7, '\0');
  int n = lws_hdr_copy(wsi, copy.data(), static_cast<int>(copy.size()), WSI_TOKEN_HTTP_AUTHORIZATION);
  return n > 0 && authorization_is_credential(copy.data(), static_cast<size_t>(n), credential);
}

// The proxy's header names the user. It goes into the child's environment,
// so only a value of printable ASCII that fits is taken; anything else is
// refused rather than cut or cleaned, because a proxy that sent it is not
// doing what kobu was told it does.
refusal check_auth_header(lws *wsi, char *user) {
  const int name_len = static_cast<int>(strlen(server->auth_header));
  int n = lws_hdr_custom_length(wsi, server->auth_header, name_len);
  if (n < 0) return refusal::auth;
  // Behind a proxy that appends its value rather than replacing the
  // client's, the client's copy comes first: two copies are never a user.
  int copies = custom_header_count(wsi, server->auth_header, name_len);
  if (copies != 1) {
    if (copies > 1)
      lwsl_warn("refuse request: the %.*s header is repeated (%d times); the proxy must replace it, not add to it\n",
                name_len - 1, server->auth_header, copies);
    else
      lwsl_warn("refuse request: cannot tell whether the %.*s header is repeated\n", name_len - 1,
                server->auth_header);
    return refusal::header;
  }
  if (n == 0) return refusal::auth;  // what a proxy sends for no user
  char value[admission_user_size];
  int copied = lws_hdr_custom_copy(wsi, value, sizeof(value), server->auth_header, name_len);
  if (copied != n || !proxy_user_is_valid(value, static_cast<size_t>(copied))) {
    char shown[log_value_size];
    if (copied == n)
      log_escape(shown, sizeof(shown), value, static_cast<size_t>(copied));
    else
      snprintf(shown, sizeof(shown), "(%d bytes)", n);
    lwsl_warn("refuse request: the %.*s header %s is not a user name of at most %zu printable characters\n",
              name_len - 1, server->auth_header, shown, admission_user_max);
    return refusal::header;
  }
  if (user != nullptr) memcpy(user, value, static_cast<size_t>(copied) + 1);
  return refusal::none;
}

// Copies a header into buf (host_copy_size bytes); false when it is absent,
// empty or too long.
bool copy_header(lws *wsi, lws_token_indexes token, char *buf) {
  buf[0] = '\0';
  return lws_hdr_copy(wsi, buf, host_copy_size, token) > 0;
}

// The host the request names: Host, or :authority on HTTP/2.
void copy_host(lws *wsi, char *buf) {
  if (!copy_header(wsi, WSI_TOKEN_HOST, buf)) copy_header(wsi, WSI_TOKEN_HTTP_COLON_AUTHORITY, buf);
}

refusal check_host(lws *wsi) {
  char host[host_copy_size];
  copy_host(wsi, host);
  if (host_is_allowed(host)) return refusal::none;
  char shown[log_value_size];
  log_escape(shown, sizeof(shown), host, strlen(host));
  lwsl_warn("refuse request for Host %s: kobu on loopback without a credential answers only localhost, "
            "127.0.0.0/8, [::1] and --allowed-host names\n",
            host[0] != '\0' ? shown : "(none)");
  return refusal::host;
}

// Browsers send the Origin of the page that opens a WebSocket, and no web
// page can choose it. An Origin that names another host is another site
// trying to use the user's access to this one; none at all is a client that
// is not a browser, refused only with --check-origin. A quiet check logs
// nothing and, as it cannot tell such a client from a browser's request
// that carries no Origin, admits one without any.
refusal check_origin(lws *wsi, bool quiet) {
  char origin[host_copy_size];
  char host[host_copy_size];
  if (!copy_header(wsi, WSI_TOKEN_ORIGIN, origin)) {
    if (!server->check_origin || quiet) return refusal::none;
    lwsl_warn("refuse to serve WS client from different origin due to the --check-origin option.\n");
    return refusal::origin;
  }
  copy_host(wsi, host);
  if (origin_matches_host(origin, host)) return refusal::none;
  if (quiet) return refusal::origin;
  if (server->check_origin) {
    lwsl_warn("refuse to serve WS client from different origin due to the --check-origin option.\n");
  } else {
    char shown_origin[log_value_size];
    char shown_host[log_value_size];
    log_escape(shown_origin, sizeof(shown_origin), origin, strlen(origin));
    log_escape(shown_host, sizeof(shown_host), host, strlen(host));
    lwsl_warn("refuse to serve WS client from another site: Origin %s does not name Host %s; "
              "open the page at the address the browser connects to, and behind a proxy pass the "
              "browser's Host header on (nginx: proxy_set_header Host $http_host)\n",
              shown_origin, shown_host);
  }
  return refusal::origin;
}

// A leading part of the ws path is accepted too ("/" for "/ws"), which
// clients behind some proxies rely on.
refusal check_path(lws *wsi, char *path, size_t path_size) {
  int size = static_cast<int>(path_size);
  int n = lws_hdr_copy(wsi, path, size, WSI_TOKEN_GET_URI);
  if (n <= 0) n = lws_hdr_copy(wsi, path, size, WSI_TOKEN_HTTP_COLON_PATH);
  if (n <= 0) path[0] = '\0';
  if (n > 0 && strncmp(endpoints.ws, path, static_cast<size_t>(n)) == 0) return refusal::none;
  char shown[log_value_size];
  log_escape(shown, sizeof(shown), path, strlen(path));
  lwsl_warn("refuse to serve WS client for illegal ws path: %s\n", shown);
  return refusal::path;
}

// Whether Sec-WebSocket-Protocol lists "tty" among its comma-separated
// names. A list too long to copy is left to the library to judge.
bool asks_for_terminal(lws *wsi) {
  char list[host_copy_size];
  int total = lws_hdr_total_length(wsi, WSI_TOKEN_PROTOCOL);
  if (total >= host_copy_size) return true;
  if (total <= 0 || lws_hdr_copy(wsi, list, sizeof(list), WSI_TOKEN_PROTOCOL) <= 0) return false;
  for (char *save = nullptr, *name = strtok_r(list, ",", &save); name != nullptr;
       name = strtok_r(nullptr, ",", &save)) {
    name += strspn(name, " \t");
    size_t len = strcspn(name, " \t");
    if (len == 3 && memcmp(name, "tty", 3) == 0) return true;
  }
  return false;
}

// The TLS port lets plain HTTP in only to redirect it to https: nothing, an
// upgrade least of all, may slip past TLS and its client certificates.
// upgrade names the protocol of an upgrade, null for other requests.
refusal check_tls(lws *wsi, const char *upgrade) {
  if (!server->ssl || lws_is_ssl(lws_get_network_wsi(wsi))) return refusal::none;
  if (upgrade != nullptr) {
    char shown[64];
    log_escape(shown, sizeof(shown), upgrade, strlen(upgrade));
    char peer[peer_name_size] = "";
    client_address(wsi, peer, sizeof(peer));
    lwsl_warn("refuse an upgrade to %s without TLS on the TLS port from %s\n", shown, peer);
  }
  return refusal::tls;
}

// An upgrade to HTTP/2 in clear text ("h2c") is refused on every port, as
// it would carry the requests past TLS, client certificates and any proxy
// in front that takes the upgrade for a WebSocket. HTTP/2 stays offered
// through TLS's ALPN.
//
// Only the terminal protocol serves WebSockets. The library itself would
// drop a handshake that names only subprotocols it does not know, before
// anything is asked; checked here, that refusal is counted like the rest.
refusal check_upgrade(lws *wsi, const char *name) {
  if (name == nullptr) name = "";
  refusal reason = check_tls(wsi, name);
  if (reason != refusal::none) return reason;
  if (strcasecmp(name, "websocket") == 0) {
    if (asks_for_terminal(wsi)) return refusal::none;
    lwsl_warn("refuse to serve WS client that does not ask for the tty protocol\n");
    return refusal::protocol;
  }
  if (strcasecmp(name, "h2c") != 0) return refusal::none;
  char peer[peer_name_size] = "";
  client_address(wsi, peer, sizeof(peer));
  lwsl_warn("refuse an upgrade to h2c from %s: HTTP/2 is offered only through TLS\n", peer);
  return refusal::protocol;
}

// Whether a new session would be taken now. "Full" is service_ready's
// answer, the one /readyz gives; --once counts only when asked, as a load
// balancer need not know whether the one session is open.
refusal check_capacity(bool with_once, bool quiet) {
  if (service_phase_now() != service_phase::serving) {
    if (!quiet) lwsl_notice("refuse to serve WS client: the server is stopping\n");
    return refusal::draining;
  }
  if (with_once && server->once && server->client_count > 0) {
    if (!quiet) lwsl_warn("refuse to serve WS client due to the --once option.\n");
    return refusal::once;
  }
  if (!service_ready(server->client_count, server->max_clients)) {
    if (!quiet) lwsl_warn("refuse to serve WS client due to the --max-clients option.\n");
    return refusal::max_clients;
  }
  return refusal::none;
}

// Authentication of one request of either protocol: the proxy's header when
// --auth-header is set (its value, when admitted, is copied into user, which
// holds admission_user_size bytes; user may be null), else the Basic
// credential when one is set, else everyone. A guarded server first checks
// the Host (see admission_guard_hosts). Refusals are not logged here but a
// wrong Host and a malformed or repeated proxy header are, escaped.
refusal check_request(lws *wsi, char *user) {
  if (user != nullptr) user[0] = '\0';
  if (guard_hosts) {
    refusal reason = check_host(wsi);
    if (reason != refusal::none) return reason;
  }
  if (server->auth_header != nullptr) return check_auth_header(wsi, user);
  if (server->credential != nullptr && !has_credential(wsi, server->credential)) return refusal::auth;
  return refusal::none;
}

// Everything a WebSocket upgrade of the terminal protocol must pass.
refusal check_terminal(lws *wsi, const admission_ask &ask) {
  refusal reason = check_tls(wsi, nullptr);
  if (reason != refusal::none) {
    lwsl_warn("refuse to serve WS client without TLS on the TLS port.\n");
    return reason;
  }
  // A replay shows a recording; it starts no command.
  if (server->replay != nullptr) return refusal::path;
  reason = check_capacity(true, false);
  if (reason == refusal::none) reason = check_request(wsi, ask.user);
  if (reason == refusal::none) reason = check_path(wsi, ask.path, ask.path_size);
  if (reason == refusal::none) reason = check_origin(wsi, false);
  return reason;
}

}  // namespace

void admission_guard_hosts(bool on) { guard_hosts = on; }

bool admission_guards_hosts() { return guard_hosts; }

bool admission_allow_host(const char *name) {
  std::string lowered(name);
  for (char &c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (!valid_host_name(lowered)) {
    fprintf(stderr, "kobu: invalid allowed host: %s, format: a host name or address without a port "
            "(IPv6 in brackets)\n", name);
    return false;
  }
  allowed_hosts.push_back(lowered);
  allowed_hosts_text += (allowed_hosts_text.empty() ? "" : ", ") + lowered;
  return true;
}

const char *admission_allowed_hosts() { return allowed_hosts_text.c_str(); }

bool host_is_allowed(const char *value) {
  std::string host;
  if (value == nullptr || !split_host(value, &host)) return false;
  if (loopback_host(host)) return true;
  for (const std::string &name : allowed_hosts)
    if (host == name) return true;
  return false;
}

bool authorization_is_credential(const char *value, size_t len, const char *credential) {
  if (len <= 6 || memcmp(value, "Basic ", 6) != 0) return false;
  return secure_equals(value + 6, len - 6, credential, strlen(credential));
}

bool proxy_user_is_valid(const char *value, size_t len) {
  if (len > admission_user_max) return false;
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

refusal admit(lws *wsi, const admission_ask &ask) {
  switch (ask.route) {
    case admission_route::upgrade: return check_upgrade(wsi, ask.upgrade);
    case admission_route::other_socket:
      lwsl_warn("refuse to serve WS client that does not ask for the tty protocol\n");
      return refusal::protocol;
    case admission_route::terminal: return check_terminal(wsi, ask);
    case admission_route::probe: return check_tls(wsi, nullptr);
    case admission_route::readiness: return check_capacity(false, true);
    case admission_route::request: {
      refusal reason = check_tls(wsi, nullptr);
      return reason != refusal::none ? reason : check_request(wsi, ask.user);
    }
    // A scraper holds the metrics' own credential, which opens nothing else;
    // without one the metrics are behind the page's authentication.
    case admission_route::metrics: {
      refusal reason = check_tls(wsi, nullptr);
      if (reason != refusal::none) return reason;
      if (server->metrics_credential == nullptr) return check_request(wsi, ask.user);
      if (guard_hosts) reason = check_host(wsi);
      if (reason != refusal::none) return reason;
      return has_credential(wsi, server->metrics_credential) ? refusal::none : refusal::auth;
    }
    // A browser always sends its Origin with a POST; a page of another
    // site names itself there and is refused.
    case admission_route::own_sessions: {
      refusal reason = check_tls(wsi, nullptr);
      if (reason == refusal::none) reason = check_request(wsi, ask.user);
      if (reason != refusal::none) return reason;
      char origin[host_copy_size];
      if (!copy_header(wsi, WSI_TOKEN_ORIGIN, origin)) return ask.origin_required ? refusal::origin : refusal::none;
      return check_origin(wsi, true);
    }
    case admission_route::preview: {
      refusal reason = check_capacity(true, true);
      return reason != refusal::none ? reason : check_origin(wsi, true);
    }
  }
  return refusal::none;
}

refusal admit_token(const char *token, bool present) {
  if (server->credential == nullptr) return refusal::none;
  if (token != nullptr &&
      secure_equals(token, strlen(token), server->credential, strlen(server->credential)))
    return refusal::none;
  if (present) lwsl_warn("WS authentication failed\n");
  return refusal::token;
}

// The Origin's host, with ":port" unless the port is the scheme's usual one
// (80 or 443), must equal Host ignoring case. An IPv6 address keeps its
// brackets, as browsers write it in Host.
bool origin_matches_host(const char *origin, const char *host) {
  if (origin == nullptr || host == nullptr || host[0] == '\0') return false;
  char copy[host_copy_size];
  if (snprintf(copy, sizeof(copy), "%s", origin) >= static_cast<int>(sizeof(copy))) return false;
  const char *prot = nullptr;
  const char *address = nullptr;
  const char *path = nullptr;
  int port = 0;
  if (lws_parse_uri(copy, &prot, &address, &port, &path) != 0 || port <= 0 || address[0] == '\0')
    return false;
  const char *open = strchr(address, ':') != nullptr ? "[" : "";
  const char *close = open[0] != '\0' ? "]" : "";
  char expected[host_copy_size + 16];
  if (port == 80 || port == 443)
    snprintf(expected, sizeof(expected), "%s%s%s", open, address, close);
  else
    snprintf(expected, sizeof(expected), "%s%s%s:%d", open, address, close, port);
  return strcasecmp(host, expected) == 0;
}
