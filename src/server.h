// The one settings record, the URL paths and the process-wide globals that
// every part of the server reads.
#pragma once

#include <libwebsockets.h>
#include <sys/types.h>
#include <uv.h>

#include <cstdint>

#ifndef KOBU_VERSION
#define KOBU_VERSION "1.0.0"
#endif

// Settings and counters for the whole run; filled during start-up, read-only
// afterwards except client_count, which the session handler counts.
struct server_state {
  int client_count;      // sessions open now
  char *prefs_json;      // client options as JSON text, sent to every browser
  char *credential;      // base64 of "user:password", or null
  char *auth_header;     // proxy auth header name; "name:" lower-cased after start-up
  char *index;           // custom page file, or null
  char *command;         // command and arguments joined by blanks (display only)
  char **argv;           // command and arguments, null-terminated
  int argc;              // entries in argv
  char *cwd;             // working directory of every child, or null
  int sig_code;          // signal sent to a child when its browser leaves
  char sig_name[20];     // printable name of sig_code
  int close_timeout;     // seconds from sig_code to SIGKILL; 0 at once, negative never
  bool url_arg;          // browsers may add command arguments in the URL
  bool writable;         // browsers may type into the terminal
  bool check_origin;     // refuse WebSocket upgrades from another origin
  int max_clients;       // most sessions at a time; 0 or less means no limit
  bool once;             // accept one client and exit when it leaves
  bool exit_no_conn;     // exit when the last client leaves
  char socket_path[255]; // UNIX socket file, removed at the orderly end
  char terminal_type[30];
  bool ssl;              // the listener speaks TLS; nothing is served without it
  uv_loop_t *loop;       // the one event loop of the process
  bool metrics;            // serve <base>/metrics
  char *audit_log;         // audit log path ("-": standard error), or null
  unsigned drain_timeout;  // seconds open sessions may go on after a stop signal
  unsigned idle_timeout;   // seconds without input or output that end a session; 0: never
  unsigned max_session;    // seconds of age that end a session; 0: never
  char *record_dir;           // directory of session recordings, or null
  uint64_t record_max_bytes;  // bound of each recording; 0: none
  bool record_input;          // record typed bytes while the terminal echoes
  bool record_group_set;      // recordings are 0640 with record_gid
  gid_t record_gid;
  char *replay;               // the one recording served instead of sessions, or null
};

// The four URL paths, all prefixed by --base-path; each fits 128 bytes.
struct endpoints_t {
  char ws[128];
  char index[128];
  char token[128];
  char base[128];  // the base path itself; "" without one
};

extern server_state *server;
extern endpoints_t endpoints;
extern lws_retry_bo_t retry;
extern lws_context *context;
extern bool force_exit;

// Asks the orderly end of the process from inside the loop (used by the
// session handler for --once and --exit-no-conn): stops the loop so that main
// tears everything down and exits with status 0.
void server_request_exit();

// Makes the settings record with defaults; the command is copied from
// argv[start] on (none when start == argc). server_free releases it and
// removes the UNIX socket file; null is ignored.
server_state *server_new(int argc, char **argv, int start);
void server_free(server_state *state);

// The whole life of the process: options, start-up, the loop, teardown.
// Returns the exit status.
int kobu_main(int argc, char **argv);
