#include "net/peer_check.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

peer_state peer_check(int fd, uint32_t window_ms) {
  // The end of the stream is flagged as soon as it arrives, ahead of the
  // bytes still unread before it; a reset or a failed socket shows as an
  // error or a hang-up.
  pollfd pfd{fd, POLLRDHUP, 0};
  if (poll(&pfd, 1, 0) < 0) return peer_state::alive;
  if ((pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return peer_state::gone;
  // A live peer's kernel acknowledges what we send (pings included) even
  // while its program is blocked; one that vanished from the network does
  // not. Other kinds of socket (UNIX) cannot lose their peer that way.
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return peer_state::alive;
  return info.tcpi_last_ack_recv <= window_ms ? peer_state::alive : peer_state::quiet;
}
