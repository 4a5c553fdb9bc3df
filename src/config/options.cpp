#include "config/options.h"

#include <getopt.h>
#include <json-c/json.h>
#include <libwebsockets.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_ptr.h"
#include "base/numbers.h"
#include "base/utils.h"
#include "config/credential_options.h"
#include "config/memory_options.h"
#include "config/option_row.h"
#include "config/record_options.h"
#include "net/admission.h"
#include "net/http.h"
#include "net/trusted_proxy.h"
#include "service/settings.h"
#include "session/session.h"

namespace {

// Room for each URL path, terminator included.
constexpr size_t PATH_MAX_LEN = 128;
// Width of the option forms column in the help text.
constexpr int HELP_FORMS_WIDTH = 24;
// getopt_long values of options without a letter: above every character.
constexpr int LONG_ONLY_BASE = 0x100;
// Ten years: any longer is a typing mistake, and the milliseconds of the
// largest value still fit the timers' 64 bits many times over.
constexpr long long MAX_SECONDS = 10LL * 366 * 24 * 3600;
// The hang-up time is the ping interval plus this; both are 16-bit fields.
constexpr long long HANGUP_AFTER_PING = 7;
// Below this a recording could not hold much more than its header and marker.
constexpr long long MIN_RECORD_BYTES = 4096;
// A resumed session must find at least a screenful or two of a busy program
// in its history; more than 1 GiB per session is a typing mistake.
constexpr long long MIN_SCROLLBACK_BYTES = 64 * 1024;
constexpr long long MAX_SCROLLBACK_BYTES = 1024LL * 1024 * 1024;
// The kernel's own ceiling on pids.max (PID_MAX_LIMIT).
constexpr long long MAX_SESSION_TASKS = 4194304;
// Below this a shell and its terminal hardly start before the OOM killer
// ends them.
constexpr long long MIN_SESSION_MEMORY = 4LL << 20;
// Below this every session would keep little more than its last screenful.
constexpr long long MIN_HISTORY_MEMORY = 1LL << 20;

// The setters of the options that need code of their own.

// "~/" stands for HOME; the file itself is read only when a browser asks.
int set_index(option_context &, const option_row &, char *arg) {
  char *path;
  if (strncmp(arg, "~/", 2) == 0) {
    const char *home = getenv("HOME");
    if (home == nullptr) {
      fprintf(stderr, "kobu: cannot expand %s: HOME is not set\n", arg);
      return 255;
    }
    size_t size = strlen(home) + strlen(arg);
    path = static_cast<char *>(xmalloc(size));
    snprintf(path, size, "%s%s", home, arg + 1);
  } else {
    path = strdup(arg);
  }
  struct stat st;
  if (stat(path, &st) == -1) {
    fprintf(stderr, "Can not stat index.html: %s, error: %s\n", path, strerror(errno));
    free(path);
    return 255;
  }
  if (S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Invalid index.html path: %s, is it a dir?\n", path);
    free(path);
    return 255;
  }
  free(server->index);
  server->index = path;
  return OPTIONS_CONTINUE;
}

// Puts the trimmed base path in front of every endpoint. A path whose joined
// endpoints would not fit their 128 bytes is refused rather than cut, so the
// server never serves a path other than the one the operator gave.
int set_base(option_context &, const option_row &, char *arg) {
  char base[PATH_MAX_LEN + 1];
  snprintf(base, sizeof(base), "%.*s", static_cast<int>(PATH_MAX_LEN), arg);
  size_t len = strlen(base);
  while (len > 0 && base[len - 1] == '/') base[--len] = '\0';
  if (len == 0) return OPTIONS_CONTINUE;

  char *entries[] = {endpoints.ws, endpoints.index, endpoints.token, endpoints.base};
  for (char *entry : entries) {
    if (len + strlen(entry) + 1 > PATH_MAX_LEN) {
      fprintf(stderr, "kobu: base path too long: %s (the joined paths must fit %zu bytes)\n", arg,
              PATH_MAX_LEN - 1);
      return 255;
    }
  }
  for (char *entry : entries) {
    // Checked above: base, entry and the terminator fit PATH_MAX_LEN.
    size_t entry_len = strlen(entry);
    memmove(entry + len, entry, entry_len + 1);
    memcpy(entry, base, len);
  }
  return OPTIONS_CONTINUE;
}

// key=value: the value is taken as JSON when it parses to anything but null,
// otherwise as a string; text from a second "=" on is dropped.
int set_client_option(option_context &ctx, const option_row &, char *arg) {
  const char *eq = strchr(arg, '=');
  if (eq == nullptr) {
    fprintf(stderr, "kobu: invalid client option: %s, format: key=value\n", arg);
    return 255;
  }
  std::string key(arg, static_cast<size_t>(eq - arg));
  const char *value_start = eq + 1;
  const char *value_end = strchr(value_start, '=');
  std::string value = value_end ? std::string(value_start, value_end) : std::string(value_start);
  json_object *parsed = json_tokener_parse(value.c_str());
  if (parsed == nullptr || json_object_get_type(parsed) == json_type_null) {
    json_object_put(parsed);
    parsed = json_object_new_string(value.c_str());
  }
  json_object_object_add(ctx.client_opts, key.c_str(), parsed);
  return OPTIONS_CONTINUE;
}

int set_signal(option_context &, const option_row &row, char *arg) {
  // A name (with or without "SIG", any case), or a number within the range.
  int sig = 0;
  long long n = 0;
  if (isalpha(static_cast<unsigned char>(arg[0])))
    sig = get_sig(arg);
  else if (parse_number(arg, number_form::literal, row.range.min, row.range.max, &n) == number_result::ok)
    sig = static_cast<int>(n);
  if (sig < row.range.min || sig > row.range.max) {
    fprintf(stderr, "kobu: invalid signal: %s\n", arg);
    return 255;
  }
  server->sig_code = sig;
  get_sig_name(sig, server->sig_name, sizeof(server->sig_name));
  return OPTIONS_CONTINUE;
}

// A directory that cannot be entered would fail every session, so it is
// refused before anything listens.
int set_cwd(option_context &, const option_row &, char *arg) {
  struct stat st;
  int err = stat(arg, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
  if (err != 0) {
    fprintf(stderr, "kobu: cannot use working directory %s: %s\n", arg, strerror(err));
    return 1;
  }
  free(server->cwd);
  server->cwd = strdup(arg);
  return OPTIONS_CONTINUE;
}

int set_ping_interval(option_context &ctx, const option_row &row, char *arg) {
  long long interval = 0;
  int status = read_option_number(row, arg, &interval);
  if (status != OPTIONS_CONTINUE) return status;
  // The range keeps both within their 16 bits.
  ctx.settings->ping_secs = static_cast<uint16_t>(interval);
  ctx.settings->hangup_secs = static_cast<uint16_t>(interval + HANGUP_AFTER_PING);
  return OPTIONS_CONTINUE;
}

int set_audit_log(option_context &ctx, const option_row &, char *arg) {
  if (arg[0] == '\0') {
    fprintf(stderr, "kobu: invalid value for audit-log: an empty path\n");
    return 255;
  }
  ctx.settings->audit_log = arg;
  return OPTIONS_CONTINUE;
}

// The name goes into every session id and a load balancer routes on it, so
// only characters that need no quoting in a URL or a configuration.
int set_instance(option_context &, const option_row &, char *arg) {
  if (!instance_name_is_valid(arg)) {
    char shown[256];
    log_escape(shown, sizeof(shown), arg, strlen(arg));
    fprintf(stderr, "kobu: invalid instance name: %s (1 to 63 of A-Z a-z 0-9 . _ : -)\n", shown);
    return 255;
  }
  snprintf(server->instance, sizeof(server->instance), "%s", arg);
  return OPTIONS_CONTINUE;
}

int show_version(option_context &, const option_row &, char *) {
  printf("kobu version %s\n", KOBU_VERSION);
  return 0;
}

int show_help(option_context &, const option_row &, char *) {
  print_help();
  return 0;
}

// The printouts that a label cannot say.

void show_signal(const start_settings &) {
  lwsl_notice("  close signal: %s (%d)\n", server->sig_name, server->sig_code);
}

void show_close_timeout(const start_settings &) {
  if (server->close_timeout >= 0)
    lwsl_notice("  close timeout: %d s\n", server->close_timeout);
  else
    lwsl_notice("  close timeout: none\n");
}

void show_base_path(const start_settings &) {
  if (endpoints.base[0] == '\0') return;
  lwsl_notice("endpoints:\n");
  lwsl_notice("  base-path: %s\n", endpoints.base);
  lwsl_notice("  index    : %s\n", endpoints.index);
  lwsl_notice("  token    : %s\n", endpoints.token);
  lwsl_notice("  websocket: %s\n", endpoints.ws);
}

void show_metrics(const start_settings &) {
  if (server->metrics) lwsl_notice("  metrics: %s/metrics\n", endpoints.base);
}

// The names live with the Host check that reads them, which also refuses
// a malformed one.
int set_allowed_host(option_context &, const option_row &, char *arg) {
  return admission_allow_host(arg) ? OPTIONS_CONTINUE : 255;
}

void show_allowed_host(const start_settings &) {
  if (admission_allowed_hosts()[0] != '\0') lwsl_notice("  allowed hosts: %s\n", admission_allowed_hosts());
}

// The value goes whole into the page's Content-Security-Policy, so it is
// refused rather than cleaned when it could end the directive or the header.
int set_frame_ancestors(option_context &, const option_row &, char *arg) {
  const char *problem = frame_sources_problem(arg);
  if (problem != nullptr) {
    char shown[256];
    log_escape(shown, sizeof(shown), arg, strlen(arg));
    fprintf(stderr, "kobu: invalid value for frame-ancestors: %s (%s; give CSP sources separated by spaces)\n",
            shown, problem);
    return 255;
  }
  http_set_frame_ancestors(arg);
  return OPTIONS_CONTINUE;
}

void show_frame_ancestors(const start_settings &) {
  if (strcmp(http_frame_ancestors(), "'none'") != 0)
    lwsl_notice("  frame ancestors: %s\n", http_frame_ancestors());
}

// A range that is not one ends start-up: trusting the wrong proxies would
// let clients name any address they like.
int set_trusted_proxy(option_context &, const option_row &, char *arg) {
  std::string problem;
  if (trusted_proxy_add(arg, &problem)) return OPTIONS_CONTINUE;
  char shown[256];
  log_escape(shown, sizeof(shown), arg, strlen(arg));
  fprintf(stderr, "kobu: invalid value for trusted-proxy: %s (%s; give an address or a CIDR range such as "
          "10.0.0.0/8 or fd00::/8)\n", shown, problem.c_str());
  return 1;
}

void show_trusted_proxy(const start_settings &) {
  if (trusted_proxies_configured()) lwsl_notice("  trusted proxies: %s\n", trusted_proxies_text());
}

using kind = option_kind;
// Every option, in the order of the help text.
constexpr option_row option_table[] = {
    {.name = "port", .letter = 'p', .kind = kind::integer, .where = field<&start_settings::port>(),
     .range = {0, 65535, "port"}, .fallback = "7681",
     .help = "Port to listen (default: 7681, use `0` for random port)"},
    {.name = "interface", .letter = 'i', .kind = kind::text, .where = field<&start_settings::iface>(),
     .help = "Network interface to bind (eg: eth0), or UNIX domain socket path (eg: /var/run/kobu.sock)"},
    {.name = "socket-owner", .letter = 'U', .kind = kind::text, .where = field<&start_settings::socket_owner>(),
     .help = "User owner of the UNIX domain socket file, when enabled (eg: user:group)"},
    {.name = "credential", .letter = 'c', .kind = kind::custom, .set = set_credential, .show = show_credential,
     .help = "Credential for basic authentication (format: username:password)"},
    {.name = "credential-file", .kind = kind::custom, .set = set_credential_file,
     .help = "File holding the credential (format: username:password), accessible only by its owner"},
    {.name = "auth-header", .letter = 'H', .kind = kind::text, .where = field<&server_state::auth_header>(),
     .shown = "auth header",
     .help = "HTTP Header name for auth proxy, this will configure kobu to let a HTTP reverse proxy handle "
             "authentication"},
    // Names are looked up at start-up, after every option is known, so that
    // a user's own group can stand in for a missing -g.
    {.name = "uid", .letter = 'u', .kind = kind::text, .where = field<&start_settings::user>(),
     .shown = "run as user", .help = "User to run as, by name or id (after binding)"},
    {.name = "gid", .letter = 'g', .kind = kind::text, .where = field<&start_settings::group>(),
     .shown = "run as group", .help = "Group to run as, by name or id (after binding)"},
    {.name = "session-user", .kind = kind::text, .where = field<&start_settings::session_user>(),
     .shown = "session user",
     .help = "Run each session as this user (needs root and -u; a privileged spawner starts them), or\n"
             "                            @auth for the authenticated user's own account (with --session-group)"},
    {.name = "session-group", .kind = kind::text, .where = field<&start_settings::session_group>(),
     .shown = "session group",
     .help = "With --session-user @auth: only accounts in this group may run sessions (never root)"},
    {.name = "session-hardened", .kind = kind::flag, .where = field<&start_settings::session_hardened>(),
     .shown = "hardened sessions",
     .help = "With --session-user: sessions can never gain privileges (no_new_privs, and the capability\n"
             "                            bounding set cut to the spawner's own), so sudo and other setuid programs fail"},
    // The kernel's signals run from 1 to _NSIG - 1 (the last real-time one).
    {.name = "signal", .letter = 's', .kind = kind::custom, .range = {1, _NSIG - 1}, .fallback = "SIGHUP",
     .set = set_signal, .show = show_signal,
     .help = "Signal to send to the command when exit it (default: 1, SIGHUP)"},
    {.name = "cwd", .letter = 'w', .kind = kind::custom, .where = field<&server_state::cwd>(),
     .shown = "working directory", .set = set_cwd,
     .help = "Working directory to be set for the child program"},
    // Any negative value means never.
    {.name = "close-timeout", .kind = kind::integer, .where = field<&server_state::close_timeout>(),
     .range = {INT_MIN, MAX_SECONDS}, .fallback = "5", .show = show_close_timeout,
     .help = "Seconds from the close signal to SIGKILL for the command's process group\n"
             "                            (default: 5; 0: SIGKILL at once; negative: never, and stopping waits for ever)"},
    {.name = "url-arg", .letter = 'a', .kind = kind::flag, .where = field<&server_state::url_arg>(),
     .shown = "allow url arg",
     .help = "Allow client to send command line arguments in URL (eg: http://localhost:7681?arg=foo&arg=bar)"},
    {.name = "writable", .letter = 'W', .kind = kind::flag, .where = field<&server_state::writable>(),
     .help = "Allow clients to write to the TTY (readonly by default)"},
    {.name = "client-option", .letter = 't', .kind = kind::custom, .set = set_client_option,
     .help = "Send option to client (format: key=value), repeat to add more options"},
    {.name = "terminal-type", .letter = 'T', .kind = kind::text, .where = field<&server_state::terminal_type>(),
     .fallback = "xterm-256color", .shown = "terminal type",
     .help = "Terminal type to report, default: xterm-256color"},
    {.name = "allowed-host", .kind = kind::custom, .set = set_allowed_host, .show = show_allowed_host,
     .help = "Also answer to this Host name (repeat to add more) on loopback or a UNIX socket without a credential,\n"
             "                            where only localhost, 127.0.0.0/8 and [::1] are answered otherwise (eg: a proxy's name)"},
    {.name = "trusted-proxy", .kind = kind::custom, .set = set_trusted_proxy, .show = show_trusted_proxy,
     .help = "Take the client's address from a PROXY protocol v2 header or X-Forwarded-For on connections\n"
             "                            from this address or CIDR range (repeat to add more; default: none)"},
    {.name = "check-origin", .letter = 'O', .kind = kind::flag, .where = field<&server_state::check_origin>(),
     .shown = "check origin", .help = "Do not allow websocket connection from different origin"},
    {.name = "frame-ancestors", .kind = kind::custom, .set = set_frame_ancestors, .show = show_frame_ancestors,
     .help = "Sites that may frame the page, as CSP frame-ancestors sources (default: 'none'; eg: 'self'\n"
             "                            https://intranet.example); a site that frames it can steer clicks and keys"},
    {.name = "max-clients", .letter = 'm', .kind = kind::integer, .where = field<&server_state::max_clients>(),
     .range = {0, INT_MAX}, .shown = "max clients", .help = "Maximum clients to support (default: 0, no limit)"},
    {.name = "once", .letter = 'o', .kind = kind::flag, .where = field<&server_state::once>(), .shown = "once",
     .help = "Accept only one client and exit on disconnection"},
    {.name = "exit-no-conn", .letter = 'q', .kind = kind::flag, .where = field<&server_state::exit_no_conn>(),
     .shown = "exit_no_conn", .help = "Exit on all clients disconnection"},
    {.name = "browser", .letter = 'B', .kind = kind::flag, .where = field<&start_settings::browser>(),
     .help = "Open terminal with the default system browser"},
    {.name = "index", .letter = 'I', .kind = kind::custom, .where = field<&server_state::index>(),
     .shown = "custom index.html", .set = set_index,
     .help = "Custom index.html path"},
    {.name = "base-path", .letter = 'b', .kind = kind::custom, .set = set_base, .show = show_base_path,
     .help = "Expected base path for requests coming from a reverse proxy (eg: /mounted/here, max length: 128)"},
    {.name = "ping-interval", .letter = 'P', .kind = kind::custom, .range = {0, 65535 - HANGUP_AFTER_PING, "ping interval"},
     .set = set_ping_interval, .help = "Websocket ping interval(sec) (default: 5)"},
    {.name = "ipv6", .letter = '6', .kind = kind::flag, .where = field<&start_settings::ipv6>(), .help = "Enable IPv6"},
    {.name = "ssl", .letter = 'S', .kind = kind::flag, .where = field<&start_settings::ssl>(), .help = "Enable SSL"},
    {.name = "ssl-cert", .letter = 'C', .kind = kind::text, .where = field<&start_settings::ssl_cert>(),
     .help = "SSL certificate file path"},
    {.name = "ssl-key", .letter = 'K', .kind = kind::text, .where = field<&start_settings::ssl_key>(),
     .help = "SSL key file path"},
    {.name = "ssl-ca", .letter = 'A', .kind = kind::text, .where = field<&start_settings::ssl_ca>(),
     .help = "SSL CA file path for client certificate verification"},
    {.name = "metrics", .kind = kind::flag, .where = field<&server_state::metrics>(), .show = show_metrics,
     .help = "Serve Prometheus metrics at <base>/metrics (same authentication as the page)"},
    {.name = "metrics-credential", .kind = kind::custom, .set = set_metrics_credential_file,
     .help = "File holding the credential that <base>/metrics asks for instead of the page's authentication\n"
             "                            (format: username:password), accessible only by its owner; implies --metrics"},
    {.name = "audit-log", .kind = kind::custom, .where = field<&start_settings::audit_log>(), .shown = "audit log",
     .set = set_audit_log,
     .help = "Append a JSON line per session event to this file (- for standard error)"},
    {.name = "drain-timeout", .kind = kind::seconds, .where = field<&server_state::drain_timeout>(),
     .range = {0, MAX_SECONDS}, .shown = "drain timeout",
     .help = "Seconds open sessions may go on after SIGTERM/SIGINT while new ones are refused (default: 0)"},
    {.name = "idle-timeout", .kind = kind::seconds, .where = field<&server_state::idle_timeout>(),
     .range = {0, MAX_SECONDS}, .shown = "idle timeout",
     .help = "Close a session without input or output for this many seconds (default: 0, never)"},
    {.name = "max-session", .kind = kind::seconds, .where = field<&server_state::max_session>(),
     .range = {0, MAX_SECONDS}, .shown = "max session",
     .help = "Close any session at this age in seconds (default: 0, never)"},
    {.name = "detach-timeout", .kind = kind::seconds, .where = field<&server_state::detach_timeout>(),
     .range = {0, MAX_SECONDS}, .shown = "detach timeout",
     .help = "Keep a session this many seconds after its browser went away, for the page to resume it\n"
             "                            (default: 0, the session ends with its connection)"},
    {.name = "list-anonymous-sessions", .kind = kind::flag,
     .where = field<&server_state::list_anonymous_sessions>(), .shown = "list anonymous sessions",
     .help = "Without authentication, let the page list and open the server's sessions (only on loopback or a\n"
             "                            UNIX socket: everyone who reaches the page is the same anonymous user)"},
    {.name = "scrollback-bytes", .kind = kind::bytes, .where = field<&server_state::scrollback_bytes>(),
     .range = {MIN_SCROLLBACK_BYTES, MAX_SCROLLBACK_BYTES, "scrollback bytes"}, .fallback = "1048576",
     .shown = "scrollback bytes",
     .help = "Output kept per session for resuming it, with --detach-timeout (default: 1048576, 64 KiB to 1 GiB)"},
    {.name = "max-detached", .kind = kind::integer, .where = field<&server_state::max_detached>(),
     .range = {1, INT_MAX, "max detached"}, .fallback = "256", .shown = "max detached",
     .help = "Detached sessions kept at most; over it the oldest ends (default: 256)"},
    {.name = "max-detached-per-user", .kind = kind::integer,
     .where = field<&server_state::max_detached_per_user>(), .range = {1, INT_MAX, "max detached per user"},
     .fallback = "16", .shown = "max detached per user",
     .help = "Detached sessions kept at most per authenticated user; over it their oldest ends (default: 16;\n"
             "                            anonymous sessions and the one -c credential count against --max-detached only)"},
    {.name = "history-memory-max", .kind = kind::bytes, .where = field<&start_settings::history_memory_max>(),
     .range = {MIN_HISTORY_MEMORY, LLONG_MAX}, .show = show_history_budget,
     .help = "Most memory the output histories of all sessions may hold together (eg: 512M; at least 1M); over it\n"
             "                            detached sessions keep only their last 64 KiB, oldest first (default: a quarter\n"
             "                            of kobu's cgroup memory limit, else of physical memory, at least 16M)"},
    {.name = "instance", .kind = kind::custom, .where = field<&server_state::instance>(), .shown = "instance",
     .set = set_instance,
     .help = "This server's name in session ids, for routing a resumed session to it behind a load balancer\n"
             "                            (1 to 63 of A-Z a-z 0-9 . _ : -; default: <host name>:<port>)"},
    {.name = "share", .kind = kind::flag, .where = field<&server_state::share>(), .shown = "share",
     .help = "Let the page share its session: a view link and a control link, one keyboard at a time; the keyboard\n"
             "                            returns to the owner after 120 s without input from its holder"},
    {.name = "max-viewers", .kind = kind::integer, .where = field<&server_state::max_viewers>(),
     .range = {1, 1000, "max viewers"}, .fallback = "16", .shown = "max viewers",
     .help = "Connections that may join a shared session besides its owner's (default: 16, 1 to 1000)"},
    {.name = "session-tasks-max", .kind = kind::integer, .where = field<&start_settings::session_tasks_max>(),
     .range = {1, MAX_SESSION_TASKS}, .shown = "session tasks max",
     .help = "Most processes and threads each session may have at once, in a cgroup of its own (cgroup v2,\n"
             "                            or v1's pids hierarchy; default: no limit)"},
    {.name = "session-memory-max", .kind = kind::bytes, .where = field<&start_settings::session_memory_max>(),
     .range = {MIN_SESSION_MEMORY, LLONG_MAX}, .shown = "session memory max",
     .help = "Most memory each session may use (eg: 512M), without swap, in a cgroup of its own (cgroup v2,\n"
             "                            or v1's memory hierarchy; default: no limit); over it the kernel kills a process of that session"},
    {.name = "record-dir", .kind = kind::custom, .set = set_record_dir, .show = show_record_dir,
     .help = "Record every session as an asciicast v2 file <UTC time>-<pid>[-<user>].cast in this directory"},
    {.name = "record-max-bytes", .kind = kind::bytes, .where = field<&start_settings::record_max_bytes>(),
     .range = {MIN_RECORD_BYTES, LLONG_MAX},
     .help = "Stop recording a session once its file would pass this size (default: no limit)"},
    {.name = "record-input", .kind = kind::flag, .where = field<&start_settings::record_input>(),
     .help = "Record typed input too; it is left out only while the terminal is in canonical mode with echo off\n"
             "                            (password prompts: read -s, sudo, ssh, passwd); readline and full-screen\n"
             "                            programs are recorded"},
    {.name = "record-group", .kind = kind::custom, .set = set_record_group,
     .help = "Make recordings readable by this group (mode 0640 instead of 0600)"},
    {.name = "replay", .kind = kind::custom, .where = field<&server_state::replay>(), .shown = "replay",
     .set = set_replay,
     .help = "Serve this one recording read-only in the page instead of starting commands"},
    {.name = "debug", .letter = 'd', .kind = kind::integer, .where = field<&start_settings::log_level>(),
     .range = {0, INT_MAX}, .fallback = "7", .help = "Set log level (default: 7)"},
    {.name = "version", .letter = 'v', .kind = kind::action, .set = show_version,
     .help = "Print the version and exit"},
    {.name = "help", .letter = 'h', .kind = kind::action, .set = show_help, .help = "Print this text and exit"},
};
constexpr int option_count = static_cast<int>(sizeof(option_table) / sizeof(option_table[0]));

// Each row fits its field and range, and no two rows share a name or letter.
constexpr bool table_is_sound() {
  for (int i = 0; i < option_count; i++) {
    if (!row_is_sound(option_table[i])) return false;
    for (int j = 0; j < i; j++) {
      if (std::string_view(option_table[i].name) == option_table[j].name) return false;
      if (option_table[i].letter != '\0' && option_table[i].letter == option_table[j].letter) return false;
    }
  }
  return true;
}
static_assert(table_is_sound(), "an option row does not fit its field, or repeats a name or letter");

// The value getopt_long returns for row i.
int getopt_value(int i) {
  return option_table[i].letter != '\0' ? static_cast<unsigned char>(option_table[i].letter)
                                        : LONG_ONLY_BASE + i;
}

// The short-option string and the long-option array, made from the table
// once. The string begins with ":" so that a missing argument is told apart
// from an unknown option.
struct getopt_tables {
  std::string short_opts;
  std::vector<option> long_opts;
};

const getopt_tables &tables() {
  static const getopt_tables t = [] {
    getopt_tables made;
    made.short_opts = ":";
    for (int i = 0; i < option_count; i++) {
      const option_row &row = option_table[i];
      if (row.letter != '\0') {
        made.short_opts += row.letter;
        if (takes_argument(row)) made.short_opts += ':';
      }
      made.long_opts.push_back(
          {row.name, takes_argument(row) ? required_argument : no_argument, nullptr, getopt_value(i)});
    }
    made.long_opts.push_back({nullptr, 0, nullptr, 0});
    return made;
  }();
  return t;
}

const option_row *row_for(int value) {
  for (int i = 0; i < option_count; i++)
    if (getopt_value(i) == value) return &option_table[i];
  return nullptr;
}

// Says what is wrong with the element that getopt_long refused, in one line.
// For a long option the table decides between unknown and ambiguous the way
// getopt_long does: an exact name wins, otherwise the prefix must fit one.
void report_bad_option(int result, const char *element) {
  if (element != nullptr && strncmp(element, "--", 2) == 0) {
    std::string given(element + 2);
    bool has_value = given.find('=') != std::string::npos;
    given = given.substr(0, given.find('='));
    std::vector<const option_row *> matches;
    for (const option_row &row : option_table) {
      if (given == row.name) {
        matches.assign(1, &row);
        break;
      }
      if (!given.empty() && strncmp(row.name, given.c_str(), given.size()) == 0) matches.push_back(&row);
    }
    if (matches.size() > 1) {
      std::string names;
      for (const option_row *row : matches) names += std::string(names.empty() ? "" : ", ") + "--" + row->name;
      fprintf(stderr, "kobu: ambiguous option '--%s' (%s); see 'kobu --help'\n", given.c_str(), names.c_str());
    } else if (matches.size() == 1 && result == ':') {
      fprintf(stderr, "kobu: option '--%s' requires an argument; see 'kobu --help'\n", matches[0]->name);
    } else if (matches.size() == 1 && has_value && !takes_argument(*matches[0])) {
      fprintf(stderr, "kobu: option '--%s' takes no argument; see 'kobu --help'\n", matches[0]->name);
    } else {
      fprintf(stderr, "kobu: unknown option '--%s'; see 'kobu --help'\n", given.c_str());
    }
    return;
  }
  if (result == ':')
    fprintf(stderr, "kobu: option '-%c' requires an argument; see 'kobu --help'\n", optopt);
  else if (optopt > ' ' && optopt < 0x7f)
    fprintf(stderr, "kobu: unknown option '-%c'; see 'kobu --help'\n", optopt);
  else
    fprintf(stderr, "kobu: unknown option '-\\x%02x'; see 'kobu --help'\n", static_cast<unsigned>(optopt & 0xff));
}


// Sets every option that has a default to it, through the option's own
// setter, as if it had been given first.
void apply_defaults(option_context &ctx) {
  for (const option_row &row : option_table) {
    if (row.fallback == nullptr) continue;
    std::string text = row.fallback;
    set_from_row(ctx, row, text.data());
  }
}

}  // namespace

int calc_command_start(int argc, char **argv) {
  // getopt_long reorders the vector it scans, so scan a copy; its elements
  // stand one to one for the real ones.
  std::unique_ptr<char *[]> copy(new char *[argc + 1]);
  for (int i = 0; i < argc; i++) copy[i] = argv[i];
  copy[argc] = nullptr;

  const getopt_tables &t = tables();
  opterr = 0;
  optind = 0;
  while (getopt_long(argc, copy.get(), t.short_opts.c_str(), t.long_opts.data(), nullptr) != -1) {
  }
  int start = argc;
  if (optind < argc) {
    char *first = copy[optind];
    for (int i = 0; i < argc; i++) {
      if (argv[i] == first) {
        start = i;
        break;
      }
    }
  }
  opterr = 1;
  optind = 0;
  return start;
}

void print_help() {
  std::string text =
      "kobu is a tool for sharing terminal over the web\n"
      "\n"
      "USAGE:\n"
      "    kobu [options] <command> [<arguments...>]\n"
      "\n"
      "VERSION:\n"
      "    " KOBU_VERSION "\n"
      "\n"
      "OPTIONS:\n";
  for (const option_row &row : option_table) {
    std::string forms = row.letter != '\0' ? std::string("-") + row.letter + ", --" + row.name
                                           : std::string("    --") + row.name;
    // A form too long for its column has its text on the next line.
    if (forms.size() >= HELP_FORMS_WIDTH) forms += "\n" + std::string(4 + HELP_FORMS_WIDTH, ' ');
    forms.resize(std::max<size_t>(forms.size(), HELP_FORMS_WIDTH), ' ');
    text += "    " + forms + row.help + "\n";
  }
  text += "\nVisit https://kobu.dev to get more information and report bugs.\n";
  // One write, so the text is not interleaved with anything else.
  fputs(text.c_str(), stderr);
}

void print_config(const start_settings &settings) {
  lwsl_notice("tty configuration:\n");
  if (server->command != nullptr) lwsl_notice("  start command: %s\n", server->command);
  for (const option_row &row : option_table) {
    if (row.show != nullptr)
      row.show(settings);
    else
      show_from_row(row, settings);
  }
  // A warning about a default rather than an option's value, so it comes last.
  if (!server->writable && server->replay == nullptr) lwsl_warn("The --writable option is not set, will start in readonly mode\n");
}

void normalize_auth_header() {
  if (server->auth_header == nullptr) return;
  size_t len = strlen(server->auth_header);
  auto *name = static_cast<char *>(xmalloc(len + 2));
  memcpy(name, server->auth_header, len);
  name[len] = ':';
  name[len + 1] = '\0';
  lowercase(name);
  free(server->auth_header);
  server->auth_header = name;
}

int parse_options(int, char **argv, int start, start_settings *settings) {
  const getopt_tables &t = tables();
  json_ptr client_opts(json_object_new_object());
  option_context ctx{settings, client_opts.get()};
  apply_defaults(ctx);
  // The scanner's own messages are off: a refusal is reported here, in one
  // line that names the option.
  opterr = 0;
  optind = 0;
  int status = OPTIONS_CONTINUE;
  while (status == OPTIONS_CONTINUE) {
    // The element being scanned (optind 0 restarts at 1); inside a group of
    // letters such as -Wx it stays the same until the group is done.
    int at = optind == 0 ? 1 : optind;
    const char *element = at < start ? argv[at] : nullptr;
    int c = getopt_long(start, argv, t.short_opts.c_str(), t.long_opts.data(), nullptr);
    if (c == -1) break;
    const option_row *row = row_for(c);
    if (c == '?' || c == ':' || row == nullptr) {
      report_bad_option(c, element);
      status = 1;
      break;
    }
    status = set_from_row(ctx, *row, takes_argument(*row) ? optarg : nullptr);
  }
  opterr = 1;
  if (status != OPTIONS_CONTINUE) return status;
  free(server->prefs_json);
  server->prefs_json = strdup(json_object_to_json_string(client_opts.get()));
  return OPTIONS_CONTINUE;
}

// With a proxy's user header, kobu admits whoever sends it; a credential
// beside it would be neither asked for nor kept secret (the token path
// hands it to such a client), so one of the two is a mistake.
int check_option_combinations() {
  if (server->auth_header != nullptr && server->credential != nullptr) {
    fprintf(stderr,
            "kobu: --auth-header cannot be combined with a credential (-c, --credential-file or KOBU_CREDENTIAL): "
            "either the proxy authenticates or kobu does\n");
    return 1;
  }
  return OPTIONS_CONTINUE;
}
