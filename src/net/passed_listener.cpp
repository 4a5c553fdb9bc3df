#include "net/passed_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/connection_limits.h"
#include "net/proxy_handshake.h"

struct passed_acceptor {
  uv_poll_t poll;  // first: the close callback gets the record back from it
  lws_vhost *vhost;
  int fd;
};

namespace {

// A burst of connections is taken a bounded number at a time, so that one
// busy listener cannot keep the loop from everything else.
constexpr int accepts_per_wakeup = 64;

void on_readable(uv_poll_t *handle, int status, int) noexcept {
  auto *acceptor = reinterpret_cast<passed_acceptor *>(handle);
  if (status < 0) {
    lwsl_err("passed listener: %s\n", uv_strerror(status));
    return;
  }
  for (int i = 0; i < accepts_per_wakeup; i++) {
    int fd = accept4(acceptor->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN ends the burst; EMFILE and the like leave the connection
      // queued until descriptors are free again, and the next wake-up retries.
      if (errno != EAGAIN && errno != EWOULDBLOCK) lwsl_warn("accept: %s\n", strerror(errno));
      return;
    }
    // The same limits as for the library's own listener: a descriptor
    // reserve and a bound per peer, checked before anything is read.
    if (connection_limits_event(nullptr, LWS_CALLBACK_FILTER_NETWORK_CONNECTION,
                                reinterpret_cast<void *>(static_cast<intptr_t>(fd)))) {
      close(fd);
      continue;
    }
    if (proxy_handshake_take(handle->loop, acceptor->vhost, fd)) {
      close(fd);
      continue;
    }
    // On failure the library has closed the descriptor itself.
    lws *wsi = lws_adopt_socket_vhost(acceptor->vhost, fd);
    connection_limits_adopted(fd, wsi);
    if (wsi == nullptr) lwsl_warn("could not adopt a connection\n");
  }
}

void on_closed(uv_handle_t *handle) noexcept {
  auto *acceptor = reinterpret_cast<passed_acceptor *>(handle);
  if (acceptor->fd >= 0) close(acceptor->fd);
  delete acceptor;
}

}  // namespace

passed_acceptor *passed_acceptor_start(uv_loop_t *loop, lws_vhost *vhost, int fd) {
  auto *acceptor = new passed_acceptor{};
  acceptor->vhost = vhost;
  acceptor->fd = fd;
  if (uv_poll_init_socket(loop, &acceptor->poll, fd) != 0) {
    delete acceptor;
    return nullptr;
  }
  if (uv_poll_start(&acceptor->poll, UV_READABLE, on_readable) != 0) {
    // The handle exists now and must be closed; the descriptor stays with
    // the caller.
    acceptor->fd = -1;
    uv_close(reinterpret_cast<uv_handle_t *>(&acceptor->poll), on_closed);
    return nullptr;
  }
  return acceptor;
}

void passed_acceptor_pause(passed_acceptor *acceptor) {
  if (acceptor != nullptr) uv_poll_stop(&acceptor->poll);
}

void passed_acceptor_close(passed_acceptor *acceptor) {
  if (acceptor == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t *>(&acceptor->poll), on_closed);
}
