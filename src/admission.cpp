#include "admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "custom_headers.h"
#include "secure.h"
#include "server.h"
#include "utils.h"

namespace {

// Origin and Host are compared as copies of this size; longer ones never match.
constexpr int host_copy_size = 256;

// Header values are escaped into this much room before they are logged.
constexpr size_t log_value_size = 200;

// The longest DNS name; an allowed name is at most this long.
constexpr size_t host_name_max = 253;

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
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() < 3 || host.front() != '[') return false;
  std::string inner = host.substr(1, host.size() - 2);
  in6_addr v6;
  if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// True when the Authorization header is "Basic " followed by the credential.
// The copy is sized to that text, so a longer header does not fit and counts
// as absent, whatever the credential's length; the credential itself is
// compared in constant time.
bool has_credential(lws *wsi) {
  const size_t credential_len = strlen(server->credential);
  std::string copy(credential_len + 7, '\0');
  int n = lws_hdr_copy(wsi, copy.data(), static_cast<int>(copy.size()), WSI_TOKEN_HTTP_AUTHORIZATION);
  return n > 0 && authorization_is_credential(copy.data(), static_cast<size_t>(n), server->credential);
}

// The proxy's header names the user. It goes into the child's environment,
// so only a value of printable ASCII that fits is taken; anything else is
// refused rather than cut or cleaned, because a proxy that sent it is not
// doing what kobu was told it does.
admission check_auth_header(lws *wsi, char *user) {
  const int name_len = static_cast<int>(strlen(server->auth_header));
  int n = lws_hdr_custom_length(wsi, server->auth_header, name_len);
  if (n < 0) return admission::auth;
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
    return admission::header;
  }
  if (n == 0) return admission::auth;  // what a proxy sends for no user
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
    return admission::header;
  }
  if (user != nullptr) memcpy(user, value, static_cast<size_t>(copied) + 1);
  return admission::ok;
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

admission check_host(lws *wsi) {
  char host[host_copy_size];
  copy_host(wsi, host);
  if (host_is_allowed(host)) return admission::ok;
  char shown[log_value_size];
  log_escape(shown, sizeof(shown), host, strlen(host));
  lwsl_warn("refuse request for Host %s: kobu on loopback without a credential answers only localhost, "
            "127.0.0.0/8, [::1] and --allowed-host names\n",
            host[0] != '\0' ? shown : "(none)");
  return admission::host;
}

// Browsers send the Origin of the page that opens a WebSocket, and no web
// page can choose it. An Origin that names another host is another site
// trying to use the user's access to this one; none at all is a client that
// is not a browser, refused only with --check-origin.
admission check_origin(lws *wsi) {
  char origin[host_copy_size];
  char host[host_copy_size];
  if (!copy_header(wsi, WSI_TOKEN_ORIGIN, origin)) {
    if (!server->check_origin) return admission::ok;
    lwsl_warn("refuse to serve WS client from different origin due to the --check-origin option.\n");
    return admission::origin;
  }
  copy_host(wsi, host);
  if (origin_matches_host(origin, host)) return admission::ok;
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
  return admission::origin;
}

// A leading part of the ws path is accepted too ("/" for "/ws"), which
// clients behind some proxies rely on.
admission check_path(lws *wsi, char *path, size_t path_size) {
  int size = static_cast<int>(path_size);
  int n = lws_hdr_copy(wsi, path, size, WSI_TOKEN_GET_URI);
  if (n <= 0) n = lws_hdr_copy(wsi, path, size, WSI_TOKEN_HTTP_COLON_PATH);
  if (n <= 0) path[0] = '\0';
  if (n > 0 && strncmp(endpoints.ws, path, static_cast<size_t>(n)) == 0) return admission::ok;
  char shown[log_value_size];
  log_escape(shown, sizeof(shown), path, strlen(path));
  lwsl_warn("refuse to serve WS client for illegal ws path: %s\n", shown);
  return admission::path;
}

}  // namespace

const char *admission_name(admission reason) {
  switch (reason) {
    case admission::ok: return "ok";
    case admission::host: return "host";
    case admission::auth: return "auth";
    case admission::header: return "header";
    case admission::token: return "token";
    case admission::origin: return "origin";
    case admission::max_clients: return "max_clients";
    case admission::once: return "once";
    case admission::path: return "path";
    case admission::protocol: return "protocol";
  }
  return "unknown";
}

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

admission admit_request(lws *wsi, char *user) {
  if (user != nullptr) user[0] = '\0';
  if (guard_hosts) {
    admission reason = check_host(wsi);
    if (reason != admission::ok) return reason;
  }
  if (server->auth_header != nullptr) return check_auth_header(wsi, user);
  if (server->credential != nullptr && !has_credential(wsi)) return admission::auth;
  return admission::ok;
}

admission admit_upgrade(lws *wsi, char *user, char *path, size_t path_size) {
  if (server->once && server->client_count > 0) {
    lwsl_warn("refuse to serve WS client due to the --once option.\n");
    return admission::once;
  }
  if (server->max_clients > 0 && server->client_count >= server->max_clients) {
    lwsl_warn("refuse to serve WS client due to the --max-clients option.\n");
    return admission::max_clients;
  }
  admission reason = admit_request(wsi, user);
  if (reason != admission::ok) return reason;
  reason = check_path(wsi, path, path_size);
  if (reason != admission::ok) return reason;
  return check_origin(wsi);
}

admission admit_token(const char *token, bool present) {
  if (server->credential == nullptr) return admission::ok;
  if (token != nullptr &&
      secure_equals(token, strlen(token), server->credential, strlen(server->credential)))
    return admission::ok;
  if (present) lwsl_warn("WS authentication failed\n");
  return admission::token;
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
