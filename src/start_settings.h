// What the option pass produces for start-up besides the `server` record,
// and the pass's verdict.
#pragma once

#include <cstdint>
#include <string>

// Settings that start-up turns into the libwebsockets creation information.
// The defaults are in the option table; the option pass sets them first.
struct start_settings {
  int port = 0;
  char iface[128] = "";
  char socket_owner[128] = "";
  std::string user;   // -u as given (a name or a number); empty keeps the user
  std::string group;  // -g as given; empty keeps the group (or the user's own)
  bool ipv6 = false;
  bool ssl = false;
  char ssl_cert[1024] = "";
  char ssl_key[1024] = "";
  char ssl_ca[1024] = "";
  bool browser = false;
  int log_level = 0;
  // WebSocket liveness: a ping after this many seconds without a valid
  // frame, a hang-up after these; -P sets both.
  uint16_t ping_secs = 5;
  uint16_t hangup_secs = 10;
};

// What the option pass decided: go on, or end the process with a status.
constexpr int OPTIONS_CONTINUE = -1;
