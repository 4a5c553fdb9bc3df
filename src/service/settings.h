// The settings of the whole run, which the option pass fills and everything
// else reads, and the URL paths. Only the records and their making and
// release live here, so that any part of the server can read the settings
// without depending on start-up.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>

// The version is decided by the build alone (CMakeLists.txt), which defines
// KOBU_VERSION for everything that links kobu's code.
#ifndef KOBU_VERSION
#error "KOBU_VERSION is defined by the build (CMakeLists.txt)"
#endif

// Settings and counters for the whole run; filled during start-up, read-only
// afterwards except client_count, which the session handler counts. The
// record owns every string it points to and frees them when it goes (the
// option pass replaces one with free and strdup).
struct server_state {
  server_state() = default;
  server_state(const server_state &) = delete;
  server_state &operator=(const server_state &) = delete;
  ~server_state();

  int client_count = 0;            // sessions open now
  char *prefs_json = nullptr;      // client options as JSON text, sent to every browser
  char *credential = nullptr;      // base64 of "user:password", or null
  char *auth_header = nullptr;     // proxy auth header name; "name:" lower-cased after start-up
  char *index = nullptr;           // custom page file, or null
  char *command = nullptr;         // command and arguments joined by blanks (display only)
  char **argv = nullptr;           // command and arguments, null-terminated
  int argc = 0;                    // entries in argv
  char *cwd = nullptr;             // working directory of every child, or null
  int sig_code = 0;                // signal sent to a child when its browser leaves
  char sig_name[20] = "";          // printable name of sig_code
  int close_timeout = 0;           // seconds from sig_code to SIGKILL; 0 at once, negative never
  bool url_arg = false;            // browsers may add command arguments in the URL
  bool writable = false;           // browsers may type into the terminal
  bool check_origin = false;       // refuse WebSocket upgrades from another origin
  int max_clients = 0;             // most sessions at a time; 0 or less means no limit
  bool once = false;               // accept one client and exit when it leaves
  bool exit_no_conn = false;       // exit when the last client leaves
  char socket_path[255] = "";      // UNIX socket file, removed at the orderly end
  char terminal_type[30] = "";
  bool ssl = false;                // the listener speaks TLS; nothing is served without it
  uv_loop_t *loop = nullptr;       // the one event loop of the process
  bool metrics = false;            // serve <base>/metrics
  char *metrics_credential = nullptr;  // base64 of the one credential /metrics takes, or null
  bool session_per_account = false;  // each session runs as its authenticated account (spawner)
  unsigned drain_timeout = 0;      // seconds open sessions may go on after a stop signal
  unsigned idle_timeout = 0;       // seconds without input or output that end a session; 0: never
  unsigned max_session = 0;        // seconds of age that end a session; 0: never
  char *replay = nullptr;          // the one recording served instead of sessions, or null
  unsigned detach_timeout = 0;     // seconds a session outlives its last connection; 0: it does not
  uint64_t scrollback_bytes = 0;   // output kept per session for a reattach
  int max_detached = 0;            // detached sessions kept at most, in all
  int max_detached_per_user = 0;   // and per authenticated identity
  char instance[64] = "";          // this server's name in session ids; "" until chosen
  bool share = false;              // a session may have more than one connection
  int max_viewers = 0;             // joined connections per shared session besides the owner's
  bool list_anonymous_sessions = false;  // without authentication, anyone may list and open every session
};

// The four URL paths, all prefixed by --base-path; each fits 128 bytes.
struct endpoints_t {
  char ws[128];
  char index[128];
  char token[128];
  char base[128];  // the base path itself; "" without one
};

// The one record of the run (made by start-up before the option pass) and
// the paths, as the option pass leaves them.
extern server_state *server;
extern endpoints_t endpoints;

// Makes the settings record with defaults and the loop; the command is
// copied from argv[start] on (none when start == argc).
// server_free releases it and removes the UNIX socket file; null is ignored.
server_state *server_new(int argc, char **argv, int start);
void server_free(server_state *state);
