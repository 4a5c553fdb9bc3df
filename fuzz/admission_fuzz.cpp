// The header rules of admission, which read what any client sends before it
// is authenticated: the Host rule of a loopback server, the Origin check,
// the Basic credential and the proxy's user header, and the per-peer bucket
// of an address.
//
// The input is split at newlines into a Host, an Origin, an Authorization
// value, a proxy header value and a peer address (missing fields are empty).
// Besides running them under the sanitizers, it checks:
// - an allowed Host holds only name, address and port characters, and case
//   and an added port never change the answer;
// - an Origin matches a Host regardless of the Host's case; an Origin built
//   from a plain Host matches it, and one built from another plain host
//   never does;
// - Authorization is admitted exactly when it is "Basic " and the credential;
//   a proxy user is at most 255 printable ASCII characters;
// - every address of one IPv6 /64 shares a bucket, other /64s do not, and
//   the per-peer count stays within its bound and returns to zero.
#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/admission.h"
#include "net/connection_limits.h"

namespace {

constexpr char credential[] = "YWxpY2U6c2VjcmV0";

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "admission_fuzz: %s\n", what);
  abort();
}

std::string swap_case(const std::string &s) {
  std::string out = s;
  for (char &c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
  }
  return out;
}

bool host_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
         c == ']';
}

// A name (or IPv4 address) and a port the way browsers write Host for a
// port that is not the scheme's usual one: the form whose Origin must match
// it. Origin and Host are compared only up to 255 bytes (longer ones never
// match), so the Origin "https://" + host must fit.
bool plain_host(const std::string &host) {
  if (host.size() + strlen("https://") > 255) return false;
  size_t colon = host.find(':');
  std::string name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  if (name.front() == '.' || name.front() == '-' || name.back() == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  if (colon == std::string::npos) return false;  // Origin would carry the default port
  std::string port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  for (char c : port)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  int n = atoi(port.c_str());
  return n > 0 && n <= 65535 && n != 80 && n != 443;
}

void check_host(const std::string &host) {
  bool allowed = host_is_allowed(host.c_str());
  if (allowed)
    for (char c : host) check(host_char(c), "an allowed Host holds a character no host name has");
  check(host_is_allowed(swap_case(host).c_str()) == allowed, "the Host rule depends on case");
  bool portless = !host.empty() && (host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']'));
  if (portless)
    check(host_is_allowed((host + ":7681").c_str()) == allowed, "the Host rule depends on the port");
}

void check_origin(const std::string &origin, const std::string &host) {
  bool match = origin_matches_host(origin.c_str(), host.c_str());
  check(origin_matches_host(origin.c_str(), swap_case(host).c_str()) == match,
        "the Origin check depends on the Host's case");
  if (match) check(!host.empty(), "an Origin matches an empty Host");
  if (plain_host(host)) {
    check(origin_matches_host(("http://" + host).c_str(), host.c_str()), "http://HOST does not match HOST");
    check(origin_matches_host(("https://" + host).c_str(), host.c_str()), "https://HOST does not match HOST");
  }
  // The Origin names a plain host of its own: it matches only that host.
  static const char *const schemes[] = {"http://", "https://"};
  for (const char *scheme : schemes) {
    size_t n = strlen(scheme);
    if (origin.compare(0, n, scheme) != 0) continue;
    std::string named = origin.substr(n);
    if (plain_host(named) && plain_host(host))
      check(match == (strcasecmp(named.c_str(), host.c_str()) == 0),
            "an Origin matches a host other than the one it names");
  }
}

void check_credentials(const std::string &authorization, const std::string &user) {
  bool admitted = authorization_is_credential(authorization.data(), authorization.size(), credential);
  check(admitted == (authorization == std::string("Basic ") + credential),
        "Authorization admitted other than as exactly Basic and the credential");
  bool valid = proxy_user_is_valid(user.data(), user.size());
  bool expected = user.size() <= admission_user_max;
  for (char c : user) expected = expected && c >= 0x20 && c <= 0x7e;
  check(valid == expected, "a proxy user accepted or refused against its rule");
}

void check_bucket(const std::string &address) {
  std::string bucket = peer_bucket(address.c_str());
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && !IN6_IS_ADDR_V4MAPPED(&v6)) {
    check(!bucket.empty(), "an IPv6 address without a bucket");
    char text[INET6_ADDRSTRLEN];
    // The same /64 with another interface part, and the next /64.
    in6_addr same = v6;
    for (int i = 8; i < 16; i++) same.s6_addr[i] ^= 0xa5;
    inet_ntop(AF_INET6, &same, text, sizeof(text));
    check(peer_bucket(text) == bucket, "two addresses of one /64 are counted apart");
    in6_addr other = v6;
    other.s6_addr[7] ^= 1;
    inet_ntop(AF_INET6, &other, text, sizeof(text));
    check(peer_bucket(text) != bucket, "two /64s are counted together");
  }
  if (bucket.empty()) return;
  int admitted = 0;
  for (int i = 0; i < connections_per_peer + 2; i++) admitted += connection_peer_admit(bucket.c_str()) ? 1 : 0;
  check(admitted == connections_per_peer, "the per-peer bound does not hold");
  for (int i = 0; i < admitted; i++) connection_peer_release(bucket.c_str());
  check(connection_peer_count(bucket.c_str()) == 0, "the per-peer count does not return to zero");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lws_set_log_level(0, nullptr);
  // Names an operator might allow; the rule must still hold for them.
  admission_allow_host("kobu.example");
  admission_allow_host("[fd00::1]");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields(5);
  size_t field = 0;
  for (size_t i = 0; i < size && field < fields.size(); i++) {
    if (data[i] == '\n') {
      field++;
      continue;
    }
    fields[field] += static_cast<char>(data[i]);
  }
  // Header values reach these functions as C strings: the library's copy
  // ends at the first NUL.
  auto c_text = [](const std::string &s) { return std::string(s.c_str()); };
  const std::string host = c_text(fields[0]);
  check_host(host);
  check_origin(c_text(fields[1]), host);
  check_credentials(fields[2], fields[3]);
  check_bucket(c_text(fields[4]));
  return 0;
}
