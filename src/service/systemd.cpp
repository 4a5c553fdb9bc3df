#include "service/systemd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/numbers.h"

namespace {

constexpr int first_passed_fd = 3;

// A whole decimal number that fits a long; false for anything else.
bool parse_count(const char *text, long *value) {
  long long n = 0;
  if (parse_number(text, number_form::decimal, 0, LONG_MAX, &n) != number_result::ok) return false;
  *value = static_cast<long>(n);
  return true;
}

// Closes a descriptor on every path out of a function.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int sd_notify_send(const char *state) {
  const char *name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return 0;
  size_t len = strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || len >= sizeof(addr.sun_path)) return -EINVAL;
  memcpy(addr.sun_path, name, len);
  // An abstract name starts with a zero byte and is exactly len bytes long.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '@' ? 0 : 1));

  fd_guard sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return -errno;
  ssize_t n = sendto(sock.fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), addr_len);
  if (n < 0) return -errno;
  return 1;
}

int listen_fds_take(passed_listener *out, int max) {
  long pid = 0;
  long count = 0;
  if (!parse_count(getenv("LISTEN_PID"), &pid) || pid != getpid()) return 0;
  bool ok = parse_count(getenv("LISTEN_FDS"), &count) && count <= INT_MAX - first_passed_fd;
  // The variables are meant for this process alone, never for a child.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ok) return -EINVAL;

  for (int i = 0; i < count; i++) {
    int fd = first_passed_fd + i;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return -EBADF;
    int listening = 0;
    int type = 0;
    socklen_t size = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0) return -errno;
    if (type != SOCK_STREAM) return -ESOCKTNOSUPPORT;
    size = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) < 0) return -errno;
    // A stream socket that does not listen is one connection, which is
    // what a socket unit with Accept=yes passes.
    if (!listening) return -EISCONN;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addr_len) < 0) return -errno;
    if (i < max) out[i] = {fd, addr.ss_family};
  }
  return static_cast<int>(count);
}

const char *listen_fds_problem(int error) {
  switch (error) {
    case -EISCONN:
      return "it is a single connection, not a listening socket: kobu accepts connections itself, "
             "so leave out Accept=yes (systemd-socket-activate: --accept)";
    case -ESOCKTNOSUPPORT:
      return "it is not a stream socket: kobu needs ListenStream=";
    case -ENOTSOCK:
      return "the descriptor is not a socket";
    case -EINVAL:
      return "LISTEN_FDS is not a number of descriptors";
    default:
      return strerror(-error);
  }
}

int passed_listener_port(const passed_listener &listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(listener.fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  return 0;
}
