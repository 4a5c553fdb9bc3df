// Routing of plain HTTP requests, with the path as the library hands it
// over (any bytes, NUL included; the query is not part of it) under a base
// path and the --metrics and --replay switches the input chooses, and the
// https redirect's Location built from a Host header.
//
// The input: one byte of configuration, then the path up to the first
// newline, then the Host value. Checked for every input:
// - a path routes somewhere only when it is, byte for byte, the endpoint of
//   that route (so nothing longer, shorter, encoded or with a query gets a
//   page, the token, the session list or the recording), and every endpoint
//   routes; below
//   <base>/chunks/ everything routes to the chunks, and the chunk's name is
//   what stands between that and ".js", never empty, or else nothing;
//   <base>/licenses.txt routes to the notices whatever the switches;
// - a Location is "https://" and the Host as sent and "/", and only for a
//   Host of name, address and port characters, so it can neither end the
//   header nor point at another host or path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http_route.h"
#include "service/settings.h"

namespace {

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "http_fuzz: %s\n", what);
  abort();
}

// The base paths --base-path leaves after trimming its slashes.
const char *const bases[] = {"", "/kobu", "/a/b", "/x"};

// Sets the endpoints as --base-path does.
void set_endpoints(const std::string &base) {
  snprintf(endpoints.ws, sizeof(endpoints.ws), "%s/ws", base.c_str());
  snprintf(endpoints.index, sizeof(endpoints.index), "%s/", base.c_str());
  snprintf(endpoints.token, sizeof(endpoints.token), "%s/token", base.c_str());
  snprintf(endpoints.base, sizeof(endpoints.base), "%s", base.c_str());
}

// The one route a path must take, worked out from the endpoints' texts
// rather than by the server's comparisons.
http_route expected_route(const std::string &path, const std::string &base, bool metrics, bool replay) {
  if (path.starts_with(base + "/chunks/")) return http_route::chunk;
  if (path == base + "/licenses.txt") return http_route::licenses;
  if (path == base + "/healthz") return http_route::healthz;
  if (path == base + "/readyz") return http_route::readyz;
  if (metrics && path == base + "/metrics") return http_route::metrics;
  if (replay && path == base + "/replay") return http_route::replay_page;
  if (replay && path == base + "/replay.cast") return http_route::replay_cast;
  if (replay && (path == base + "/" || path == base)) return http_route::replay_redirect;
  if (path == base + "/token") return http_route::token;
  if (path == base + "/sessions") return http_route::sessions;
  if (path == base + "/sessions/end") return http_route::sessions_end;
  if (path == base) return http_route::base_redirect;
  if (path == base + "/") return http_route::index;
  return http_route::not_found;
}

bool url_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

void check_location(const char *host, size_t len) {
  std::string location = https_redirect_location(host, static_cast<int>(len));
  bool plain = len > 0;
  for (size_t i = 0; i < len; i++) plain = plain && url_host_char(host[i]);
  check(location.empty() != plain, "a Location for a host that cannot stand in a URL, or none for one that can");
  if (location.empty()) return;
  check(location == "https://" + std::string(host, len) + "/", "the Location is not https://HOST/");
  // The Host part has no slash, '@', '?', '#', space or line end, so the
  // URL's authority is all of it and the path is "/".
  check(location.find_first_of("@?#\\ \r\n\t", 0) == std::string::npos, "the Location holds a delimiter");
  check(location.find('/', 8) == location.size() - 1, "the Location's path is not /");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const bool metrics = (config & 1) != 0;
  const bool replay = (config & 2) != 0;
  const std::string base = bases[(config >> 2) & 3];
  set_endpoints(base);

  const char *rest = reinterpret_cast<const char *>(data + 1);
  size_t rest_len = size - 1;
  const void *newline = memchr(rest, '\n', rest_len);
  size_t path_len = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - rest) : rest_len;
  // A copy of exactly the path's bytes, so a read past them is caught.
  std::string path(rest, path_len);
  auto *exact = static_cast<char *>(malloc(path_len > 0 ? path_len : 1));
  memcpy(exact, path.data(), path_len);
  http_route got = route_request(exact, path_len, metrics, replay);
  free(exact);
  check(got == expected_route(path, base, metrics, replay), "a path routes other than its endpoint says");
  if (got == http_route::chunk) {
    std::string prefix = base + "/chunks/";
    std::string rest_of_path = path.substr(prefix.size());
    bool named = rest_of_path.size() > 3 && rest_of_path.ends_with(".js");
    std::string name = named ? rest_of_path.substr(0, rest_of_path.size() - 3) : "";
    check(chunk_name(path.data(), path.size()) == name, "a chunk's name is not its path's");
  }

  if (newline != nullptr) {
    size_t host_len = rest_len - path_len - 1;
    auto *host = static_cast<char *>(malloc(host_len > 0 ? host_len : 1));
    memcpy(host, rest + path_len + 1, host_len);
    check_location(host, host_len);
    free(host);
  }
  return 0;
}
