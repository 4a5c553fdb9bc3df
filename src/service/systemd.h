// The two service-manager interfaces kobu speaks without linking the
// manager's library: readiness notifications sent as datagrams to
// $NOTIFY_SOCKET, and listening sockets passed in through $LISTEN_FDS.
#pragma once

#include <sys/socket.h>

// Sends state (for example "READY=1" or "STOPPING=1") to the socket named by
// $NOTIFY_SOCKET: a path, or an abstract name when it begins with '@'.
// Returns 1 when sent, 0 when no notification socket is set, or a negated
// errno.
int sd_notify_send(const char *state);

// A listening socket that the service manager passed in.
struct passed_listener {
  int fd;
  int family;  // AF_INET, AF_INET6 or AF_UNIX
};

// The TCP port a passed socket listens on; 0 for a UNIX socket.
int passed_listener_port(const passed_listener &listener);

// Takes the sockets passed through $LISTEN_PID / $LISTEN_FDS (starting at
// descriptor 3) when $LISTEN_PID names this process, marks them
// close-on-exec so no child inherits them, and removes the variables so
// that no child sees them. Returns how many were passed (0 without socket
// activation) with up to max entries filled, or a negated errno when a
// passed descriptor is not a listening stream socket (-EISCONN for a single
// connection, -ESOCKTNOSUPPORT for another kind of socket, -ENOTSOCK for no
// socket at all).
int listen_fds_take(passed_listener *out, int max);

// What is wrong, in words, for a negated errno from listen_fds_take.
const char *listen_fds_problem(int error);
