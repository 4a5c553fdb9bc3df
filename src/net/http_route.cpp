#include "net/http_route.h"

#include <cstring>

#include "service/settings.h"

namespace {

bool path_is(const char *path, size_t len, const char *endpoint) {
  return strlen(endpoint) == len && memcmp(path, endpoint, len) == 0;
}

// True when the path is the base path followed by name ("/healthz").
bool path_is_below_base(const char *path, size_t len, const char *name) {
  size_t base_len = strlen(endpoints.base);
  size_t name_len = strlen(name);
  return len == base_len + name_len && memcmp(path, endpoints.base, base_len) == 0 &&
         memcmp(path + base_len, name, name_len) == 0;
}

bool plain_host(const char *host, int len) {
  if (len <= 0) return false;
  for (int i = 0; i < len; i++) {
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

constexpr char chunks_dir[] = "/chunks/";
constexpr char chunk_suffix[] = ".js";

// True when the path begins with the base path and then name.
bool path_starts_below_base(const char *path, size_t len, const char *name) {
  size_t base_len = strlen(endpoints.base);
  size_t name_len = strlen(name);
  return len >= base_len + name_len && memcmp(path, endpoints.base, base_len) == 0 &&
         memcmp(path + base_len, name, name_len) == 0;
}

}  // namespace

std::string_view chunk_name(const char *path, size_t len) {
  if (path == nullptr || !path_starts_below_base(path, len, chunks_dir)) return {};
  std::string_view rest(path + strlen(endpoints.base) + strlen(chunks_dir), len - strlen(endpoints.base) - strlen(chunks_dir));
  if (rest.size() <= strlen(chunk_suffix) || !rest.ends_with(chunk_suffix)) return {};
  return rest.substr(0, rest.size() - strlen(chunk_suffix));
}

http_route route_request(const char *path, size_t len, bool metrics, bool replay) {
  if (path == nullptr || len == 0) {
    path = "";
    len = 0;
  }
  if (path_is_below_base(path, len, "/healthz")) return http_route::healthz;
  if (path_is_below_base(path, len, "/readyz")) return http_route::readyz;
  if (metrics && path_is_below_base(path, len, "/metrics")) return http_route::metrics;
  if (path_is_below_base(path, len, "/licenses.txt")) return http_route::licenses;
  // Everything below <base>/chunks/ is the chunks' (names it does not know
  // get 404).
  if (path_starts_below_base(path, len, chunks_dir)) return http_route::chunk;
  // With --replay the page lives at <base>/replay, which tells it to play
  // <base>/replay.cast instead of opening a session; the index sends it there.
  if (replay) {
    if (path_is_below_base(path, len, "/replay")) return http_route::replay_page;
    if (path_is_below_base(path, len, "/replay.cast")) return http_route::replay_cast;
    if (path_is(path, len, endpoints.index) || path_is(path, len, endpoints.base))
      return http_route::replay_redirect;
  }
  if (path_is(path, len, endpoints.token)) return http_route::token;
  if (path_is_below_base(path, len, "/sessions")) return http_route::sessions;
  if (path_is_below_base(path, len, "/sessions/end")) return http_route::sessions_end;
  if (path_is(path, len, endpoints.base)) return http_route::base_redirect;
  if (path_is(path, len, endpoints.index)) return http_route::index;
  return http_route::not_found;
}

std::string https_redirect_location(const char *host, int len) {
  if (host == nullptr || !plain_host(host, len)) return "";
  return "https://" + std::string(host, static_cast<size_t>(len)) + "/";
}
