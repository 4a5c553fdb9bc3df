#include "net/proxy_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/peer_address.h"
#include "net/client_address.h"
#include "net/connection_limits.h"
#include "net/proxy_header.h"
#include "net/trusted_proxy.h"

namespace {

enum class outcome { pending, adopt, drop };

// One connection being read. The record owns fd and two handles, and frees
// itself in the close callback of the last of them; the descriptor goes to
// the library (or is closed) only then, once no handle of ours watches it.
struct handshake {
  uv_poll_t poll;
  uv_timer_t timer;
  int open_handles;
  lws_vhost *vhost;
  int fd;
  bool started;  // the first byte was the header's: it must be read whole
  outcome result;
  std::string address;  // the client's, from the header; "" keeps the socket's
  std::string peer;     // the proxy's, for the log
  size_t have;
  unsigned char header[proxy_header_max];
};

std::unordered_set<handshake *> pending;
// The descriptor being adopted: the library does not ask about it again,
// but should it, it is not taken aside a second time.
int adopting = -1;

// A misbehaving proxy can send many bad headers; one line a second says enough.
once_a_second warn_gate;

// The last handle is closed: the connection goes on to the library, counted
// against the bound of the client its header named (one without a header is
// the trusted proxy's own, and not counted), or ends.
void on_handle_closed(uv_handle_t *handle) noexcept {
  auto *h = static_cast<handshake *>(handle->data);
  if (--h->open_handles > 0) return;
  int fd = h->fd;
  if (h->result == outcome::adopt && (h->address.empty() || connection_limits_admit(fd, h->address.c_str()))) {
    adopting = fd;
    // On failure the library has closed the descriptor itself.
    lws *wsi = lws_adopt_socket_vhost(h->vhost, fd);
    adopting = -1;
    connection_limits_adopted(fd, wsi);
    if (wsi == nullptr) lwsl_warn("could not adopt a connection\n");
    // The note may fail for want of memory: the connection then goes by
    // its proxy's address, as one without a header does.
    if (wsi != nullptr && !h->address.empty()) {
      try {
        client_address_note(wsi, h->address);
      } catch (...) {
      }
    }
  } else {
    close(fd);
  }
  delete h;
}

void finish(handshake *h, outcome result, const char *problem) {
  if (h->result != outcome::pending) return;
  h->result = result;
  if (problem != nullptr && warn_gate.open())
    lwsl_warn("closing a connection from the trusted proxy %s: its PROXY header is %s\n", h->peer.c_str(), problem);
  pending.erase(h);
  uv_close(reinterpret_cast<uv_handle_t *>(&h->poll), on_handle_closed);
  uv_close(reinterpret_cast<uv_handle_t *>(&h->timer), on_handle_closed);
}

// Reads what has come: a first byte that is not the header's hands the
// connection over as it is (nothing was read); else the header is read
// to its last byte, never past it, so the library gets the rest.
void on_readable(uv_poll_t *poll, int status, int) noexcept {
  auto *h = static_cast<handshake *>(poll->data);
  if (status < 0) return finish(h, outcome::drop, nullptr);
  if (!h->started) {
    unsigned char first = 0;
    ssize_t n = recv(h->fd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return finish(h, outcome::drop, nullptr);
    if (first != proxy_header_first_byte) return finish(h, outcome::adopt, nullptr);
    h->started = true;
  }
  for (;;) {
    proxy_header parsed = proxy_header_parse(h->header, h->have);
    if (parsed.verdict == proxy_verdict::malformed) return finish(h, outcome::drop, parsed.problem);
    if (parsed.verdict == proxy_verdict::complete) {
      h->address = normal_address(parsed.address);
      return finish(h, outcome::adopt, nullptr);
    }
    // Asking for the next part only: the 16 fixed bytes, then the rest,
    // so nothing after the header is taken from the library.
    size_t want = (h->have < 16 ? 16 : parsed.length) - h->have;
    ssize_t n = recv(h->fd, h->header + h->have, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return finish(h, outcome::drop, "cut off by the end of the connection");
    h->have += static_cast<size_t>(n);
  }
}

// The deadline: a proxy that has sent nothing yet is handed over as it is
// (the library's own timeouts apply from there); one that began a header
// and did not finish it is cut off.
void on_deadline(uv_timer_t *timer) noexcept {
  auto *h = static_cast<handshake *>(timer->data);
  finish(h, h->started ? outcome::drop : outcome::adopt, h->started ? "incomplete after 10 seconds" : nullptr);
}

}  // namespace

bool proxy_handshake_take(uv_loop_t *loop, lws_vhost *vhost, int fd) {
  if (!trusted_proxies_configured() || fd == adopting) return false;
  handshake *h = nullptr;
  int copy = -1;
  // Out of memory, or without a copy, the connection cannot be read aside;
  // it is refused rather than served with its header taken for a request.
  try {
    std::string peer = peer_address(fd);
    if (!proxy_is_trusted(peer)) return false;
    copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return true;
    h = new handshake{};
    h->peer = normal_address(peer);
    pending.insert(h);
  } catch (...) {
    delete h;
    if (copy >= 0) close(copy);
    return true;
  }
  h->vhost = vhost;
  h->fd = copy;
  h->result = outcome::pending;
  h->poll.data = h;
  h->timer.data = h;
  uv_timer_init(loop, &h->timer);
  h->open_handles = 1;
  if (uv_poll_init_socket(loop, &h->poll, copy) == 0) {
    h->open_handles = 2;
    if (uv_poll_start(&h->poll, UV_READABLE, on_readable) == 0 &&
        uv_timer_start(&h->timer, on_deadline, proxy_header_deadline_ms, 0) == 0)
      return true;
    finish(h, outcome::drop, nullptr);
    return true;
  }
  // Only the timer exists: it alone is closed.
  h->result = outcome::drop;
  pending.erase(h);
  uv_close(reinterpret_cast<uv_handle_t *>(&h->timer), on_handle_closed);
  return true;
}

void proxy_handshakes_close() {
  std::vector<handshake *> all(pending.begin(), pending.end());
  for (handshake *h : all) finish(h, outcome::drop, nullptr);
}
