// What the option pass produces for start-up besides the `server` record,
// and the pass's verdict.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Settings that only start-up reads: where and how to listen, whom to run
// as, the files to open once it does. The defaults are in the option table
// and in the fields below; the option pass sets the table's first.
struct start_settings {
  int port = 0;
  char iface[128] = "";
  char socket_owner[128] = "";
  std::string user;   // -u as given (a name or a number); empty keeps the user
  std::string group;  // -g as given; empty keeps the group (or the user's own)
  // Sessions run as this user (a name or a number), or "@auth" for the
  // authenticated account, started by the spawner; empty: as kobu's user.
  std::string session_user;
  std::string session_group;  // with "@auth": accounts must be its members
  bool session_hardened = false;  // sessions can never gain privileges (no sudo)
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
  // The files opened once the privileges are dropped, and how recordings
  // are written.
  std::string audit_log;          // --audit-log ("-": standard error); empty: none
  std::string record_dir;         // --record-dir; empty: no recording
  uint64_t record_max_bytes = 0;  // bound of each recording; 0: none
  bool record_input = false;      // record typed bytes while the terminal echoes
  bool record_group_set = false;  // recordings are 0640 with record_gid
  gid_t record_gid = 0;
  // Limits of each session's cgroup; 0: none. With neither, no cgroup is
  // touched.
  uint64_t session_tasks_max = 0;   // pids.max
  uint64_t session_memory_max = 0;  // memory.max, in bytes
  // The memory budget of every session's output history; 0: derived at
  // start-up (config/memory_options.h).
  uint64_t history_memory_max = 0;
};

// What the option pass decided: go on, or end the process with a status.
constexpr int OPTIONS_CONTINUE = -1;
