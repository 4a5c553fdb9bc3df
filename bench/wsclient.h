// A minimal WebSocket client (RFC 6455) for the load client: many
// non-blocking connections to 127.0.0.1 on one epoll loop, unmasked server
// frames parsed in place, masked client frames, pings answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ws_conn;

// What the owner of the connections is told; all calls come from ws_loop::run.
struct ws_handler {
  virtual ~ws_handler() = default;
  // The upgrade has been accepted.
  virtual void on_open(ws_conn &) {}
  // One complete binary or text message; data is valid during the call only.
  virtual void on_message(ws_conn &, const char *data, size_t len) = 0;
  // The server's close frame (code set) or the connection's end (code -1
  // unless a close frame came first); called once.
  virtual void on_close(ws_conn &) {}
};

struct ws_conn {
  int fd = -1;
  enum { connecting, upgrading, open, closing, closed } state = connecting;
  int close_code = -1;   // status in the server's close frame, -1 without one
  bool close_sent = false;
  bool reading = true;   // the owner may stop reading to let buffers fill
  bool told_closed = false;
  std::string out;       // bytes the socket has not taken yet
  std::string in;        // received bytes that do not form a frame yet
  std::string fragments; // a fragmented message so far
  uint32_t mask_key = 0;
  size_t index = 0;      // the owner's number for this connection
};

class ws_loop {
 public:
  explicit ws_loop(ws_handler &handler, size_t read_size = 64 * 1024);
  ~ws_loop();
  ws_loop(const ws_loop &) = delete;
  ws_loop &operator=(const ws_loop &) = delete;

  // Starts connecting to ws://127.0.0.1:port<path> with subprotocol "tty";
  // null when no socket can be made.
  ws_conn *connect(int port, const char *path, size_t index);
  // Queues one masked binary frame.
  void send_binary(ws_conn &conn, const void *data, size_t len);
  // Queues a close frame with the status.
  void send_close(ws_conn &conn, uint16_t code);
  // Drops the TCP connection without a close frame.
  void drop(ws_conn &conn);
  // Stops or restarts reading the socket.
  void set_reading(ws_conn &conn, bool reading);
  // Waits up to timeout_ms for events and handles them; returns how many
  // connections had events.
  int run(int timeout_ms);

 private:
  void send_frame(ws_conn &conn, int opcode, const void *data, size_t len);
  void flush(ws_conn &conn);
  void update_events(ws_conn &conn);
  void on_readable(ws_conn &conn);
  void on_connected(ws_conn &conn);
  bool parse_upgrade(ws_conn &conn);
  size_t parse_frames(ws_conn &conn, const char *data, size_t len);
  void finish(ws_conn &conn);

  ws_handler &handler_;
  int epoll_fd_;
  std::vector<char> read_buf_;
};
