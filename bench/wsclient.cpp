// The load client's WebSocket connections: connect, upgrade, frame codec.
#include "wsclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

constexpr int op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9,
              op_pong = 10;

uint32_t random_key() {
  static std::mt19937 gen(std::random_device{}());
  return static_cast<uint32_t>(gen());
}

}  // namespace

ws_loop::ws_loop(ws_handler &handler, size_t read_size)
    : handler_(handler), epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), read_buf_(read_size) {
  if (epoll_fd_ < 0) {
    perror("epoll_create1");
    exit(1);
  }
}

ws_loop::~ws_loop() { close(epoll_fd_); }

ws_conn *ws_loop::connect(int port, const char *path, size_t index) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 && errno != EINPROGRESS) {
    close(fd);
    return nullptr;
  }
  auto *conn = new ws_conn();
  conn->fd = fd;
  conn->index = index;
  conn->mask_key = random_key();
  char request[512];
  snprintf(request, sizeof(request),
           "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: a29idSBiZW5jaCBrZXkgMQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: tty\r\n\r\n",
           path, port);
  conn->out = request;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = conn;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  return conn;
}

void ws_loop::update_events(ws_conn &conn) {
  if (conn.fd < 0) return;
  epoll_event ev{};
  ev.data.ptr = &conn;
  if (conn.state == ws_conn::connecting) {
    ev.events = EPOLLOUT;
  } else {
    if (conn.reading) ev.events |= EPOLLIN | EPOLLRDHUP;
    if (!conn.out.empty()) ev.events |= EPOLLOUT;
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &ev);
}

// Writes what the socket takes now; the rest waits for EPOLLOUT.
void ws_loop::flush(ws_conn &conn) {
  bool was_empty = conn.out.empty();
  while (!conn.out.empty() && conn.fd >= 0) {
    ssize_t n = send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      conn.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      finish(conn);
      return;
    }
  }
  if (conn.fd >= 0 && (!was_empty || !conn.out.empty())) update_events(conn);
}

void ws_loop::send_frame(ws_conn &conn, int opcode, const void *data, size_t len) {
  if (conn.fd < 0 || conn.close_sent) return;
  bool was_empty = conn.out.empty();
  char header[14];
  size_t h = 0;
  header[h++] = static_cast<char>(0x80 | opcode);
  if (len < 126) {
    header[h++] = static_cast<char>(0x80 | len);
  } else if (len < 65536) {
    header[h++] = static_cast<char>(0x80 | 126);
    header[h++] = static_cast<char>(len >> 8);
    header[h++] = static_cast<char>(len);
  } else {
    header[h++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) header[h++] = static_cast<char>(static_cast<uint64_t>(len) >> (8 * i));
  }
  unsigned char key[4];
  memcpy(key, &conn.mask_key, 4);
  memcpy(header + h, key, 4);
  h += 4;
  conn.out.append(header, h);
  size_t at = conn.out.size();
  conn.out.append(static_cast<const char *>(data), len);
  for (size_t i = 0; i < len; i++) conn.out[at + i] = static_cast<char>(conn.out[at + i] ^ key[i & 3]);
  if (was_empty && conn.state != ws_conn::connecting && conn.state != ws_conn::upgrading) flush(conn);
}

void ws_loop::send_binary(ws_conn &conn, const void *data, size_t len) {
  send_frame(conn, op_binary, data, len);
}

void ws_loop::send_close(ws_conn &conn, uint16_t code) {
  unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  send_frame(conn, op_close, payload, 2);
  conn.close_sent = true;
  if (conn.state == ws_conn::open) conn.state = ws_conn::closing;
}

void ws_loop::drop(ws_conn &conn) { finish(conn); }

void ws_loop::set_reading(ws_conn &conn, bool reading) {
  if (conn.reading == reading) return;
  conn.reading = reading;
  update_events(conn);
}

// The connection is over: the owner hears of it once, the socket closes.
void ws_loop::finish(ws_conn &conn) {
  if (conn.fd >= 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.fd, nullptr);
    close(conn.fd);
    conn.fd = -1;
  }
  conn.state = ws_conn::closed;
  if (!conn.told_closed) {
    conn.told_closed = true;
    handler_.on_close(conn);
  }
}

void ws_loop::on_connected(ws_conn &conn) {
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    fprintf(stderr, "loadclient: connect: %s\n", strerror(err));
    finish(conn);
    return;
  }
  conn.state = ws_conn::upgrading;
  flush(conn);
  update_events(conn);
}

// Looks for the end of the upgrade response in conn.in; true once the
// connection is open (the rest of conn.in is frames).
bool ws_loop::parse_upgrade(ws_conn &conn) {
  size_t end = conn.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  if (conn.in.compare(0, 12, "HTTP/1.1 101") != 0) {
    fprintf(stderr, "loadclient: upgrade refused: %.*s\n", static_cast<int>(conn.in.find("\r\n")),
            conn.in.c_str());
    finish(conn);
    return false;
  }
  conn.in.erase(0, end + 4);
  conn.state = ws_conn::open;
  handler_.on_open(conn);
  return true;
}

// Handles every complete frame in data; returns how many bytes were used.
size_t ws_loop::parse_frames(ws_conn &conn, const char *data, size_t len) {
  size_t at = 0;
  while (conn.fd >= 0 && conn.reading) {
    if (len - at < 2) break;
    auto b0 = static_cast<unsigned char>(data[at]), b1 = static_cast<unsigned char>(data[at + 1]);
    size_t h = 2;
    uint64_t n = b1 & 0x7f;
    if (n == 126) {
      if (len - at < 4) break;
      n = (static_cast<uint64_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
          static_cast<unsigned char>(data[at + 3]);
      h = 4;
    } else if (n == 127) {
      if (len - at < 10) break;
      n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | static_cast<unsigned char>(data[at + 2 + i]);
      h = 10;
    }
    bool masked = (b1 & 0x80) != 0;
    if (masked) h += 4;
    if (len - at < h + n) break;
    char *payload = const_cast<char *>(data + at + h);
    if (masked) {
      const auto *key = reinterpret_cast<const unsigned char *>(data + at + h - 4);
      for (uint64_t i = 0; i < n; i++) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    at += h + n;
    int opcode = b0 & 0x0f;
    bool fin = (b0 & 0x80) != 0;
    switch (opcode) {
      case op_text:
      case op_binary:
      case op_continuation:
        if (fin && conn.fragments.empty() && opcode != op_continuation) {
          handler_.on_message(conn, payload, n);
        } else {
          conn.fragments.append(payload, n);
          if (fin) {
            std::string message;
            message.swap(conn.fragments);
            handler_.on_message(conn, message.data(), message.size());
          }
        }
        break;
      case op_ping:
        send_frame(conn, op_pong, payload, n);
        break;
      case op_close:
        conn.close_code = n >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                       static_cast<unsigned char>(payload[1])
                                 : 1005;
        if (!conn.close_sent) {
          send_frame(conn, op_close, payload, n >= 2 ? 2 : 0);
          conn.close_sent = true;
        }
        conn.state = ws_conn::closing;
        if (!conn.told_closed) {
          conn.told_closed = true;
          handler_.on_close(conn);
        }
        break;
      default:
        break;  // pong
    }
  }
  return at;
}

void ws_loop::on_readable(ws_conn &conn) {
  for (int reads = 0; reads < 16 && conn.fd >= 0 && conn.reading; reads++) {
    ssize_t n = recv(conn.fd, read_buf_.data(), read_buf_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      finish(conn);
      return;
    }
    if (conn.state == ws_conn::upgrading) {
      conn.in.append(read_buf_.data(), static_cast<size_t>(n));
      if (!parse_upgrade(conn)) continue;
      size_t used = parse_frames(conn, conn.in.data(), conn.in.size());
      conn.in.erase(0, used);
    } else if (conn.in.empty()) {
      // The usual case: frames are handled straight from the read buffer and
      // only an incomplete tail is kept.
      size_t used = parse_frames(conn, read_buf_.data(), static_cast<size_t>(n));
      conn.in.assign(read_buf_.data() + used, static_cast<size_t>(n) - used);
    } else {
      conn.in.append(read_buf_.data(), static_cast<size_t>(n));
      size_t used = parse_frames(conn, conn.in.data(), conn.in.size());
      conn.in.erase(0, used);
    }
    if (static_cast<size_t>(n) < read_buf_.size()) return;
  }
}

int ws_loop::run(int timeout_ms) {
  epoll_event events[256];
  int n = epoll_wait(epoll_fd_, events, 256, timeout_ms);
  for (int i = 0; i < n; i++) {
    auto &conn = *static_cast<ws_conn *>(events[i].data.ptr);
    if (conn.fd < 0) continue;
    if (conn.state == ws_conn::connecting) {
      if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) on_connected(conn);
      continue;
    }
    if (events[i].events & EPOLLOUT) flush(conn);
    if (conn.fd < 0) continue;
    if (conn.reading && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
      on_readable(conn);
    else if (!conn.reading && (events[i].events & (EPOLLHUP | EPOLLERR)))
      finish(conn);  // epoll reports these even unasked: the connection is gone
  }
  return n < 0 ? 0 : n;
}
