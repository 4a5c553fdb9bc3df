// The messages between the server and its spawner, as bytes on a
// SOCK_SEQPACKET socket pair: one message per datagram, fixed-width fields
// in the machine's own order (both ends are the same binary on the same
// machine), strings as a 32-bit length and bytes without a NUL. Decoding
// trusts nothing: a message that is short, long, of an unknown kind, or
// carries a string over its bound or with a NUL is refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// No datagram in either direction is longer.
constexpr size_t spawn_message_max = 64 * 1024;
// Bounds of a spawn request's strings and arguments.
constexpr size_t spawn_name_max = 255;  // the account and KOBU_USER
constexpr size_t spawn_arg_max = 4096;
constexpr size_t spawn_args_max = 256;
constexpr size_t spawn_reason_max = 200;

// What the server asks for.
enum class spawn_op : uint32_t {
  spawn = 1,   // start a session's command
  signal = 2,  // signal the group of a child (the child alone before it has one)
  alive = 3,   // whether the group of a child still has a member
  forget = 4,  // the server has let go of a child: its record goes
  ping = 5,    // on the exit socket: the spawner answers with an exit report of pid 0
};

struct spawn_request {
  spawn_op op = spawn_op::spawn;
  uint64_t session = 0;  // the server's session number, for log lines
  int32_t pid = 0;       // signal, alive, forget: a child the spawner started
  int32_t sig = 0;       // signal
  uint16_t columns = 80, rows = 24;  // spawn
  std::string account;    // spawn with @auth: the authenticated name
  std::string kobu_user;  // spawn: KOBU_USER for the child; empty: none
  std::vector<std::string> args;  // spawn: the URL arguments
};

// The spawner's answer to one request, on the same socket. A started child
// comes with two descriptors (the terminal's master side and a pid
// descriptor) passed beside it.
struct spawn_reply {
  int32_t error = 0;  // 0, or an errno (EPERM: the policy refused it)
  int32_t pid = 0;    // spawn: the child
  int32_t value = 0;  // alive: 1 or 0
  std::string reason; // error: why, in words for the audit log
};

// A child of the spawner has been reaped; sent on the other socket, as it
// happens. A report of pid 0 names no child: it answers a ping.
struct spawn_exit {
  uint64_t session = 0;
  int32_t pid = 0;
  int32_t wait_status = 0;  // as waitpid gives it
  int32_t exec_error = 0;   // errno of a failed exec, else 0
};

// Each encoder returns false (and leaves out unchanged) when the message
// would break a bound above.
bool spawn_encode(const spawn_request &request, std::vector<uint8_t> *out);
bool spawn_encode(const spawn_reply &reply, std::vector<uint8_t> *out);
bool spawn_encode(const spawn_exit &exit, std::vector<uint8_t> *out);

// Each decoder returns null and fills *out, or the reason the bytes are not
// such a message.
const char *spawn_decode(const uint8_t *data, size_t len, spawn_request *out);
const char *spawn_decode(const uint8_t *data, size_t len, spawn_reply *out);
const char *spawn_decode(const uint8_t *data, size_t len, spawn_exit *out);
