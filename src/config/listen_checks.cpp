#include "config/listen_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/loopback.h"
#include "base/utils.h"
#include "service/settings.h"

namespace {

// The address that an interface text stands for: an IP address as written,
// or the first address of the interface with that name (IPv4 preferred,
// IPv6 only when enabled). False when there is none.
bool interface_address(const start_settings &s, sockaddr_storage *out) {
  memset(out, 0, sizeof(*out));
  auto *v4 = reinterpret_cast<sockaddr_in *>(out);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
  if (inet_pton(AF_INET, s.iface, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (s.ipv6 && inet_pton(AF_INET6, s.iface, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (int want : {AF_INET, AF_INET6}) {
    if (want == AF_INET6 && !s.ipv6) break;
    for (ifaddrs *ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != want || strcmp(ifa->ifa_name, s.iface) != 0)
        continue;
      memcpy(out, ifa->ifa_addr, want == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      found = true;
    }
    if (found) break;
  }
  freeifaddrs(list);
  return found;
}

// The address kobu binds: the interface's, or every interface's.
void bind_address(const start_settings &s, sockaddr_storage *out) {
  if (s.iface[0] != '\0' && interface_address(s, out)) return;
  memset(out, 0, sizeof(*out));
  if (s.ipv6) {
    reinterpret_cast<sockaddr_in6 *>(out)->sin6_family = AF_INET6;
    reinterpret_cast<sockaddr_in6 *>(out)->sin6_addr = in6addr_any;
  } else {
    reinterpret_cast<sockaddr_in *>(out)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in *>(out)->sin_addr.s_addr = htonl(INADDR_ANY);
  }
}

bool is_any(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
}

bool is_loopback(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) return ::is_loopback(reinterpret_cast<const sockaddr_in &>(a).sin_addr);
  return ::is_loopback(reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
}

// Whether the address belongs to this machine, asked by binding a socket to
// it (on a port the system picks) and closing it again: nothing is sent
// anywhere. Without this, the library's own bind fails with one log line and
// kobu would go on, listening nowhere.
bool is_local_address(const sockaddr_storage &addr) {
  if (is_any(addr)) return true;
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return true;  // not the question asked; the real bind will tell
  socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int rc = bind(fd, reinterpret_cast<const sockaddr *>(&addr), len);
  int err = errno;
  close(fd);
  return rc == 0 || err != EADDRNOTAVAIL;
}

// A socket path that something answers on belongs to a running server; one
// that refuses connections is a leftover that may be replaced.
bool check_socket_path(const char *path) {
  if (strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
    fprintf(stderr, "kobu: socket path too long (at most %zu bytes): %s\n", sizeof(sockaddr_un{}.sun_path) - 1,
            path);
    return false;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return true;
    fprintf(stderr, "kobu: cannot use socket path %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    fprintf(stderr, "kobu: %s exists and is not a socket; remove it or choose another path\n", path);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    fprintf(stderr, "kobu: cannot use socket path %s: %s\n", path, strerror(errno));
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  int err = errno;
  close(fd);
  if (rc == 0) {
    fprintf(stderr, "kobu: socket %s is in use by another server\n", path);
    return false;
  }
  if (err != ECONNREFUSED) {
    fprintf(stderr, "kobu: cannot use socket path %s: %s\n", path, strerror(err));
    return false;
  }
  return true;
}

// "user:group" as the library wants it: both parts names that exist.
bool check_socket_owner(const char *owner) {
  const char *colon = strchr(owner, ':');
  std::string user = colon != nullptr ? std::string(owner, colon) : std::string(owner);
  std::string group = colon != nullptr ? std::string(colon + 1) : std::string();
  if (user.empty() || colon == nullptr || group.empty()) {
    fprintf(stderr, "kobu: invalid socket owner: %s, format: user:group\n", owner);
    return false;
  }
  if (getpwnam(user.c_str()) == nullptr) {
    fprintf(stderr, "kobu: unknown user in socket owner: %s\n", user.c_str());
    return false;
  }
  if (getgrnam(group.c_str()) == nullptr) {
    fprintf(stderr, "kobu: unknown group in socket owner: %s\n", group.c_str());
    return false;
  }
  return true;
}

// what names the file in the message ("certificate", "key", "CA").
bool check_readable(const char *path, const char *what) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    fprintf(stderr, "kobu: cannot read TLS %s file %s: %s\n", what, path, strerror(errno));
    return false;
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) fprintf(stderr, "kobu: TLS %s file %s is not a regular file\n", what, path);
  return regular;
}

bool check_tls_files(const start_settings &s) {
  if (s.ssl_cert[0] == '\0' || s.ssl_key[0] == '\0') {
    fprintf(stderr, "kobu: --ssl needs a certificate and a key (--ssl-cert and --ssl-key)\n");
    return false;
  }
  return check_readable(s.ssl_cert, "certificate") && check_readable(s.ssl_key, "key") &&
         (s.ssl_ca[0] == '\0' || check_readable(s.ssl_ca, "CA"));
}

}  // namespace

bool is_unix_socket(const start_settings &s) { return endswith(s.iface, ".sock") || endswith(s.iface, ".socket"); }

bool check_listen_settings(const start_settings &s) {
  if (is_unix_socket(s)) {
    if (!check_socket_path(s.iface)) return false;
    if (s.socket_owner[0] != '\0' && !check_socket_owner(s.socket_owner)) return false;
  } else if (s.iface[0] != '\0') {
    sockaddr_storage addr;
    if (!interface_address(s, &addr)) {
      fprintf(stderr, "kobu: interface %s does not exist (give an interface name or an IP address)\n", s.iface);
      return false;
    }
    if (!is_local_address(addr)) {
      fprintf(stderr, "kobu: address %s is not on this machine (give an interface name or one of its addresses)\n",
              s.iface);
      return false;
    }
  }
  return !s.ssl || check_tls_files(s);
}

void explain_bind_failure(const start_settings &s) {
  if (is_unix_socket(s)) return;
  sockaddr_storage addr;
  bind_address(s, &addr);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return;
  // The same socket options as the listener, so the answer is the same.
  int on = 1;
  int off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(static_cast<uint16_t>(s.port));
  else
    reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(static_cast<uint16_t>(s.port));
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
  int err = errno;
  close(fd);
  if (rc == 0) return;
  if (err == EADDRINUSE)
    fprintf(stderr, "kobu: port %d is already in use; choose another with -p\n", s.port);
  else if (err == EACCES)
    fprintf(stderr, "kobu: not allowed to listen on port %d (ports below 1024 need privileges); choose another with -p\n",
            s.port);
}

bool unix_socket_exists(const start_settings &s) {
  struct stat st;
  return lstat(s.iface, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string browser_url(const start_settings &s, int port) {
  std::string host = "127.0.0.1";
  sockaddr_storage addr;
  if (s.iface[0] != '\0' && interface_address(s, &addr) && !is_any(addr)) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, text, sizeof(text));
      host = text;
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr, text, sizeof(text));
      host = std::string("[") + text + "]";
    }
  }
  return std::string(s.ssl ? "https" : "http") + "://" + host + ":" + std::to_string(port) + endpoints.index;
}

bool listens_locally(const start_settings &s) {
  if (is_unix_socket(s)) return true;
  sockaddr_storage addr;
  return s.iface[0] != '\0' && interface_address(s, &addr) && is_loopback(addr);
}

bool socket_listens_locally(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return false;
  return addr.ss_family == AF_UNIX ||
         ((addr.ss_family == AF_INET || addr.ss_family == AF_INET6) && is_loopback(addr));
}

void announce_listening(const start_settings &s, int port, bool local) {
  bool guarded = server->credential != nullptr || server->auth_header != nullptr || (s.ssl && s.ssl_ca[0] != '\0');
  if (server->writable && !guarded && !local)
    lwsl_warn("Anyone who can reach port %d gets a writable shell: add a credential (-c or --credential-file), "
              "or listen on 127.0.0.1 only (-i 127.0.0.1)\n",
              port);
  if (is_unix_socket(s))
    lwsl_notice("Listening on unix socket %s\n", s.iface);
  else
    lwsl_notice("Open %s in a browser\n", browser_url(s, port).c_str());
}
