// The numeric address of a socket's peer, for the checks and logs that key
// on it before the web library has read a byte of the connection.
#pragma once

#include <ctime>
#include <string>

// The peer's numeric IPv4 or IPv6 address, or "" when the peer is not an IP
// peer (a UNIX socket) or the socket has no peer any more.
std::string peer_address(int fd);

// Refusals and bad headers come in floods; one line a second says enough.
// Each caller keeps its own gate, so one flood does not silence another.
class once_a_second {
 public:
  bool open() {
    time_t now = time(nullptr);
    if (now == last_) return false;
    last_ = now;
    return true;
  }

 private:
  time_t last_ = 0;
};
