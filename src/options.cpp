#include "options.h"

#include <fcntl.h>
#include <getopt.h>
#include <json-c/json.h>
#include <libwebsockets.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "server.h"
#include "record_options.h"
#include "service_options.h"
#include "utils.h"

namespace {

// Shown in place of the credential, which is never printed.
constexpr const char *CREDENTIAL_MASK = "******";
// Room for each URL path, terminator included.
constexpr size_t PATH_MAX_LEN = 128;
// A credential file larger than this is not a credential file.
constexpr size_t CREDENTIAL_FILE_MAX = 64 * 1024;
// Width of the option forms column in the help text.
constexpr int HELP_FORMS_WIDTH = 24;
// getopt_long values of options without a letter: above every character.
constexpr int LONG_ONLY_BASE = 0x100;

struct json_deleter {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// What a setter may change besides the globals.
struct option_context {
  start_settings *settings;
  json_object *client_opts;
};

// Acts on one option; returns OPTIONS_CONTINUE, or the exit status after
// writing its message. arg is null for options without an argument, and
// writable: the setter may overwrite a secret in the caller's argv.
using option_setter = int (*)(option_context &ctx, char *arg);
// Writes the option's lines of the configuration printout, if it has any.
using option_shower = void (*)(const start_settings &settings);

// One option, described once: the parser, the help text and the printout are
// all made from these rows, so adding an option is adding a row.
struct option_row {
  const char *name;     // long name, without "--"
  char letter;          // short form, or '\0' for a long name only
  bool takes_arg;       // a required argument; there are no optional ones
  const char *help;     // its line in --help
  option_setter set;
  option_shower show;   // null: nothing in the printout
};

// Copies at most size - 1 bytes of src into the fixed field dst.
template <size_t N>
void copy_field(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src);
}

void replace_text(char **field, const char *value) {
  free(*field);
  *field = strdup(value);
}

// Overwrites a secret in memory that stays around (argv, environ), so that
// /proc/PID/cmdline and environ no longer show it.
void scrub(char *text) {
  if (text != nullptr) memset(text, 'x', strlen(text));
}

// The credential is stored as the base64 text that follows "Basic " in an
// Authorization header; the area is sized to the input so any length works.
// source names where it came from in the refusal.
bool store_credential(const char *text, size_t len, const char *source) {
  if (memchr(text, ':', len) == nullptr) {
    fprintf(stderr, "kobu: invalid credential%s, format: username:password\n", source);
    return false;
  }
  // The encoder wants a little room beyond the text and its terminator.
  size_t size = (len + 2) / 3 * 4 + 8;
  if (len > INT_MAX / 2) {
    fprintf(stderr, "kobu: invalid credential%s: too long\n", source);
    return false;
  }
  auto *encoded = static_cast<char *>(xmalloc(size));
  if (lws_b64_encode_string(text, static_cast<int>(len), encoded, static_cast<int>(size)) < 0) {
    free(encoded);
    fprintf(stderr, "kobu: invalid credential%s: too long\n", source);
    return false;
  }
  free(server->credential);
  server->credential = encoded;
  return true;
}

// Reads a credential file: a regular file that only its owner may access,
// holding user:password; one trailing line end is not part of it.
bool read_credential_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    fprintf(stderr, "kobu: cannot read credential file %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    fprintf(stderr, "kobu: credential file %s is not a regular file\n", path);
    ok = false;
  } else if (ok && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fprintf(stderr, "kobu: credential file %s is accessible by group or others (mode %04o); chmod 600 it\n",
            path, static_cast<unsigned>(st.st_mode & 07777));
    ok = false;
  } else if (ok && static_cast<size_t>(st.st_size) > CREDENTIAL_FILE_MAX) {
    fprintf(stderr, "kobu: credential file %s is larger than %zu bytes\n", path, CREDENTIAL_FILE_MAX);
    ok = false;
  }
  std::string text;
  if (ok) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() <= CREDENTIAL_FILE_MAX)
      text.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      fprintf(stderr, "kobu: cannot read credential file %s: %s\n", path, strerror(errno));
      ok = false;
    }
  }
  close(fd);
  if (ok) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    ok = store_credential(text.data(), text.size(), " in credential file");
  }
  // The secret does not linger in freed memory.
  if (!text.empty()) memset(text.data(), 0, text.size());
  return ok;
}

// "~/" stands for HOME; the file itself is read only when a browser asks.
bool set_index_path(const char *arg) {
  char *path;
  if (strncmp(arg, "~/", 2) == 0) {
    const char *home = getenv("HOME");
    if (home == nullptr) {
      fprintf(stderr, "kobu: cannot expand %s: HOME is not set\n", arg);
      return false;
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
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Invalid index.html path: %s, is it a dir?\n", path);
    free(path);
    return false;
  }
  free(server->index);
  server->index = path;
  return true;
}

// Puts the trimmed base path in front of every endpoint. A path whose joined
// endpoints would not fit their 128 bytes is refused rather than cut, so the
// server never serves a path other than the one the operator gave.
bool set_base_path(const char *arg) {
  char base[PATH_MAX_LEN + 1];
  snprintf(base, sizeof(base), "%.*s", static_cast<int>(PATH_MAX_LEN), arg);
  size_t len = strlen(base);
  while (len > 0 && base[len - 1] == '/') base[--len] = '\0';
  if (len == 0) return true;

  char *entries[] = {endpoints.ws, endpoints.index, endpoints.token, endpoints.base};
  for (char *entry : entries) {
    if (len + strlen(entry) + 1 > PATH_MAX_LEN) {
      fprintf(stderr, "kobu: base path too long: %s (the joined paths must fit %zu bytes)\n", arg,
              PATH_MAX_LEN - 1);
      return false;
    }
  }
  for (char *entry : entries) {
    // Checked above: base, entry and the terminator fit PATH_MAX_LEN.
    size_t entry_len = strlen(entry);
    memmove(entry + len, entry, entry_len + 1);
    memcpy(entry, base, len);
  }
  return true;
}

// key=value: the value is taken as JSON when it parses to anything but null,
// otherwise as a string; text from a second "=" on is dropped.
bool add_client_option(json_object *client_opts, const char *arg) {
  const char *eq = strchr(arg, '=');
  if (eq == nullptr) {
    fprintf(stderr, "kobu: invalid client option: %s, format: key=value\n", arg);
    return false;
  }
  std::string key(arg, eq);
  const char *value_start = eq + 1;
  const char *value_end = strchr(value_start, '=');
  std::string value = value_end ? std::string(value_start, value_end) : std::string(value_start);
  json_object *parsed = json_tokener_parse(value.c_str());
  if (parsed == nullptr || json_object_get_type(parsed) == json_type_null) {
    json_object_put(parsed);
    parsed = json_object_new_string(value.c_str());
  }
  json_object_object_add(client_opts, key.c_str(), parsed);
  return true;
}

int status_of(bool ok) { return ok ? OPTIONS_CONTINUE : 255; }

// The setters, one per option, in the order of the table below.

int set_port(option_context &ctx, char *arg) {
  if (!parse_int("port", arg, &ctx.settings->port)) return 1;
  if (ctx.settings->port < 0) {
    fprintf(stderr, "kobu: invalid port: %s\n", arg);
    return 255;
  }
  return OPTIONS_CONTINUE;
}

int set_interface(option_context &ctx, char *arg) {
  copy_field(ctx.settings->iface, arg);
  return OPTIONS_CONTINUE;
}

int set_socket_owner(option_context &ctx, char *arg) {
  copy_field(ctx.settings->socket_owner, arg);
  return OPTIONS_CONTINUE;
}

int set_credential(option_context &, char *arg) {
  bool ok = store_credential(arg, strlen(arg), "");
  scrub(arg);
  return status_of(ok);
}

int set_credential_file(option_context &, char *arg) { return status_of(read_credential_file(arg)); }

int set_auth_header(option_context &, char *arg) {
  replace_text(&server->auth_header, arg);
  return OPTIONS_CONTINUE;
}

// Names are looked up at start-up, after every option is known, so that a
// user's own group can stand in for a missing -g.
int set_user(option_context &ctx, char *arg) {
  ctx.settings->user = arg;
  return OPTIONS_CONTINUE;
}

int set_group(option_context &ctx, char *arg) {
  ctx.settings->group = arg;
  return OPTIONS_CONTINUE;
}

int set_signal(option_context &, char *arg) {
  int sig = get_sig(arg);
  if (sig < 1) {
    fprintf(stderr, "kobu: invalid signal: %s\n", arg);
    return 255;
  }
  server->sig_code = sig;
  get_sig_name(sig, server->sig_name, sizeof(server->sig_name));
  return OPTIONS_CONTINUE;
}

// A directory that cannot be entered would fail every session, so it is
// refused before anything listens.
int set_cwd(option_context &, char *arg) {
  struct stat st;
  int err = stat(arg, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
  if (err != 0) {
    fprintf(stderr, "kobu: cannot use working directory %s: %s\n", arg, strerror(err));
    return 1;
  }
  replace_text(&server->cwd, arg);
  return OPTIONS_CONTINUE;
}

int set_close_timeout(option_context &, char *arg) {
  return parse_int("close-timeout", arg, &server->close_timeout) ? OPTIONS_CONTINUE : 1;
}

int set_url_arg(option_context &, char *) {
  server->url_arg = true;
  return OPTIONS_CONTINUE;
}

int set_writable(option_context &, char *) {
  server->writable = true;
  return OPTIONS_CONTINUE;
}

int set_client_option(option_context &ctx, char *arg) {
  return status_of(add_client_option(ctx.client_opts, arg));
}

int set_terminal_type(option_context &, char *arg) {
  copy_field(server->terminal_type, arg);
  return OPTIONS_CONTINUE;
}

int set_allowed_host(option_context &, char *arg) { return status_of(admission_allow_host(arg)); }

int set_check_origin(option_context &, char *) {
  server->check_origin = true;
  return OPTIONS_CONTINUE;
}

int set_max_clients(option_context &, char *arg) {
  return parse_int("max-clients", arg, &server->max_clients) ? OPTIONS_CONTINUE : 1;
}

int set_once(option_context &, char *) {
  server->once = true;
  return OPTIONS_CONTINUE;
}

int set_exit_no_conn(option_context &, char *) {
  server->exit_no_conn = true;
  return OPTIONS_CONTINUE;
}

int set_browser(option_context &ctx, char *) {
  ctx.settings->browser = true;
  return OPTIONS_CONTINUE;
}

int set_index(option_context &, char *arg) { return status_of(set_index_path(arg)); }

int set_base(option_context &, char *arg) { return status_of(set_base_path(arg)); }

int set_ping_interval(option_context &, char *arg) {
  int interval;
  if (!parse_int("ping-interval", arg, &interval)) return 1;
  if (interval < 0) {
    fprintf(stderr, "kobu: invalid ping interval: %s\n", arg);
    return 255;
  }
  retry.secs_since_valid_ping = static_cast<uint16_t>(interval);
  retry.secs_since_valid_hangup = static_cast<uint16_t>(interval + 7);
  return OPTIONS_CONTINUE;
}

int set_ipv6(option_context &ctx, char *) {
  ctx.settings->ipv6 = true;
  return OPTIONS_CONTINUE;
}

int set_ssl(option_context &ctx, char *) {
  ctx.settings->ssl = true;
  return OPTIONS_CONTINUE;
}

int set_ssl_cert(option_context &ctx, char *arg) {
  copy_field(ctx.settings->ssl_cert, arg);
  return OPTIONS_CONTINUE;
}

int set_ssl_key(option_context &ctx, char *arg) {
  copy_field(ctx.settings->ssl_key, arg);
  return OPTIONS_CONTINUE;
}

int set_ssl_ca(option_context &ctx, char *arg) {
  copy_field(ctx.settings->ssl_ca, arg);
  return OPTIONS_CONTINUE;
}

int set_debug(option_context &ctx, char *arg) {
  return parse_int("debug", arg, &ctx.settings->log_level) ? OPTIONS_CONTINUE : 1;
}

int show_version(option_context &, char *) {
  printf("kobu version %s\n", KOBU_VERSION);
  return 0;
}

int show_help(option_context &, char *) {
  print_help();
  return 0;
}

// The printout lines, one function per option that has any.

void show_credential(const start_settings &) {
  if (server->credential != nullptr) lwsl_notice("  credential: %s\n", CREDENTIAL_MASK);
}

void show_auth_header(const start_settings &) {
  if (server->auth_header != nullptr) lwsl_notice("  auth header: %s\n", server->auth_header);
}

void show_user(const start_settings &s) {
  if (!s.user.empty()) lwsl_notice("  run as user: %s\n", s.user.c_str());
}

void show_group(const start_settings &s) {
  if (!s.group.empty()) lwsl_notice("  run as group: %s\n", s.group.c_str());
}

void show_signal(const start_settings &) {
  lwsl_notice("  close signal: %s (%d)\n", server->sig_name, server->sig_code);
}

void show_cwd(const start_settings &) {
  if (server->cwd != nullptr) lwsl_notice("  working directory: %s\n", server->cwd);
}

void show_close_timeout(const start_settings &) {
  if (server->close_timeout >= 0)
    lwsl_notice("  close timeout: %d s\n", server->close_timeout);
  else
    lwsl_notice("  close timeout: none\n");
}

void show_url_arg(const start_settings &) {
  if (server->url_arg) lwsl_notice("  allow url arg: true\n");
}

void show_terminal_type(const start_settings &) {
  lwsl_notice("  terminal type: %s\n", server->terminal_type);
}

void show_allowed_host(const start_settings &) {
  if (admission_allowed_hosts()[0] != '\0') lwsl_notice("  allowed hosts: %s\n", admission_allowed_hosts());
}

void show_check_origin(const start_settings &) {
  if (server->check_origin) lwsl_notice("  check origin: true\n");
}

void show_max_clients(const start_settings &) {
  if (server->max_clients > 0) lwsl_notice("  max clients: %d\n", server->max_clients);
}

void show_once(const start_settings &) {
  if (server->once) lwsl_notice("  once: true\n");
}

void show_exit_no_conn(const start_settings &) {
  if (server->exit_no_conn) lwsl_notice("  exit_no_conn: true\n");
}

int set_metrics(option_context &, char *) {
  server->metrics = true;
  return OPTIONS_CONTINUE;
}

int set_audit_log(option_context &, char *arg) { return status_of(set_audit_log_option(arg)); }

int set_drain_timeout(option_context &, char *arg) {
  return status_of(set_seconds_option("drain-timeout", arg, &server->drain_timeout));
}

int set_idle_timeout(option_context &, char *arg) {
  return status_of(set_seconds_option("idle-timeout", arg, &server->idle_timeout));
}

int set_max_session(option_context &, char *arg) {
  return status_of(set_seconds_option("max-session", arg, &server->max_session));
}

int set_record_dir(option_context &, char *arg) { return set_record_dir_option(arg) ? OPTIONS_CONTINUE : 1; }

int set_record_max_bytes(option_context &, char *arg) {
  return status_of(set_record_max_bytes_option(arg));
}

int set_record_input(option_context &, char *) {
  server->record_input = true;
  return OPTIONS_CONTINUE;
}

int set_record_group(option_context &, char *arg) { return set_record_group_option(arg) ? OPTIONS_CONTINUE : 1; }

int set_replay(option_context &, char *arg) { return set_replay_option(arg) ? OPTIONS_CONTINUE : 1; }

void show_index(const start_settings &) {
  if (server->index != nullptr) lwsl_notice("  custom index.html: %s\n", server->index);
}

void show_base_path(const start_settings &) {
  if (endpoints.base[0] == '\0') return;
  lwsl_notice("endpoints:\n");
  lwsl_notice("  base-path: %s\n", endpoints.base);
  lwsl_notice("  index    : %s\n", endpoints.index);
  lwsl_notice("  token    : %s\n", endpoints.token);
  lwsl_notice("  websocket: %s\n", endpoints.ws);
}

// Every option, in the order of the help text.
const option_row option_table[] = {
    {"port", 'p', true, "Port to listen (default: 7681, use `0` for random port)", set_port, nullptr},
    {"interface", 'i', true,
     "Network interface to bind (eg: eth0), or UNIX domain socket path (eg: /var/run/kobu.sock)",
     set_interface, nullptr},
    {"socket-owner", 'U', true, "User owner of the UNIX domain socket file, when enabled (eg: user:group)",
     set_socket_owner, nullptr},
    {"credential", 'c', true, "Credential for basic authentication (format: username:password)",
     set_credential, show_credential},
    {"credential-file", '\0', true,
     "File holding the credential (format: username:password), accessible only by its owner",
     set_credential_file, nullptr},
    {"auth-header", 'H', true,
     "HTTP Header name for auth proxy, this will configure kobu to let a HTTP reverse proxy handle "
     "authentication",
     set_auth_header, show_auth_header},
    {"uid", 'u', true, "User to run as, by name or id (after binding)", set_user, show_user},
    {"gid", 'g', true, "Group to run as, by name or id (after binding)", set_group, show_group},
    {"signal", 's', true, "Signal to send to the command when exit it (default: 1, SIGHUP)", set_signal,
     show_signal},
    {"cwd", 'w', true, "Working directory to be set for the child program", set_cwd, show_cwd},
    {"close-timeout", '\0', true,
     "Seconds from the close signal to SIGKILL for the command's process group\n"
     "                            (default: 5; 0: SIGKILL at once; negative: never, and stopping waits for ever)",
     set_close_timeout, show_close_timeout},
    {"url-arg", 'a', false,
     "Allow client to send command line arguments in URL (eg: http://localhost:7681?arg=foo&arg=bar)",
     set_url_arg, show_url_arg},
    {"writable", 'W', false, "Allow clients to write to the TTY (readonly by default)", set_writable,
     nullptr},
    {"client-option", 't', true, "Send option to client (format: key=value), repeat to add more options",
     set_client_option, nullptr},
    {"terminal-type", 'T', true, "Terminal type to report, default: xterm-256color", set_terminal_type,
     show_terminal_type},
    {"allowed-host", '\0', true,
     "Also answer to this Host name (repeat to add more) on loopback or a UNIX socket without a credential,\n"
     "                            where only localhost, 127.0.0.0/8 and [::1] are answered otherwise (eg: a proxy's name)",
     set_allowed_host, show_allowed_host},
    {"check-origin", 'O', false, "Do not allow websocket connection from different origin", set_check_origin,
     show_check_origin},
    {"max-clients", 'm', true, "Maximum clients to support (default: 0, no limit)", set_max_clients,
     show_max_clients},
    {"once", 'o', false, "Accept only one client and exit on disconnection", set_once, show_once},
    {"exit-no-conn", 'q', false, "Exit on all clients disconnection", set_exit_no_conn, show_exit_no_conn},
    {"browser", 'B', false, "Open terminal with the default system browser", set_browser, nullptr},
    {"index", 'I', true, "Custom index.html path", set_index, show_index},
    {"base-path", 'b', true,
     "Expected base path for requests coming from a reverse proxy (eg: /mounted/here, max length: 128)",
     set_base, show_base_path},
    {"ping-interval", 'P', true, "Websocket ping interval(sec) (default: 5)", set_ping_interval, nullptr},
    {"ipv6", '6', false, "Enable IPv6", set_ipv6, nullptr},
    {"ssl", 'S', false, "Enable SSL", set_ssl, nullptr},
    {"ssl-cert", 'C', true, "SSL certificate file path", set_ssl_cert, nullptr},
    {"ssl-key", 'K', true, "SSL key file path", set_ssl_key, nullptr},
    {"ssl-ca", 'A', true, "SSL CA file path for client certificate verification", set_ssl_ca, nullptr},
    {"metrics", '\0', false, "Serve Prometheus metrics at <base>/metrics (same authentication as the page)",
     set_metrics, show_metrics},
    {"audit-log", '\0', true, "Append a JSON line per session event to this file (- for standard error)",
     set_audit_log, show_audit_log},
    {"drain-timeout", '\0', true,
     "Seconds open sessions may go on after SIGTERM/SIGINT while new ones are refused (default: 0)",
     set_drain_timeout, show_drain_timeout},
    {"idle-timeout", '\0', true, "Close a session without input or output for this many seconds (default: 0, never)",
     set_idle_timeout, show_idle_timeout},
    {"max-session", '\0', true, "Close any session at this age in seconds (default: 0, never)", set_max_session,
     show_max_session},
    {"record-dir", '\0', true,
     "Record every session as an asciicast v2 file <UTC time>-<pid>[-<user>].cast in this directory",
     set_record_dir, show_record_dir},
    {"record-max-bytes", '\0', true, "Stop recording a session once its file would pass this size (default: no limit)",
     set_record_max_bytes, nullptr},
    {"record-input", '\0', false,
     "Record typed input too, but not while the terminal has echo off (password prompts); programs in raw\n"
     "                            mode without echo (full-screen editors) are then not recorded either",
     set_record_input, nullptr},
    {"record-group", '\0', true, "Make recordings readable by this group (mode 0640 instead of 0600)",
     set_record_group, nullptr},
    {"replay", '\0', true, "Serve this one recording read-only in the page instead of starting commands",
     set_replay, show_replay},
    {"debug", 'd', true, "Set log level (default: 7)", set_debug, nullptr},
    {"version", 'v', false, "Print the version and exit", show_version, nullptr},
    {"help", 'h', false, "Print this text and exit", show_help, nullptr},
};
constexpr int option_count = static_cast<int>(sizeof(option_table) / sizeof(option_table[0]));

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
        if (row.takes_arg) made.short_opts += ':';
      }
      made.long_opts.push_back(
          {row.name, row.takes_arg ? required_argument : no_argument, nullptr, getopt_value(i)});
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
    } else if (matches.size() == 1 && has_value && !matches[0]->takes_arg) {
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

}  // namespace

bool parse_int(const char *name, const char *text, int *value) {
  char *end;
  errno = 0;
  long n = strtol(text, &end, 0);
  if (errno != 0 || end == text) {
    fprintf(stderr, "kobu: invalid value for %s: %s\n", name, text);
    return false;
  }
  *value = static_cast<int>(n);
  return true;
}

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
    forms.resize(std::max<size_t>(forms.size() + 1, HELP_FORMS_WIDTH), ' ');
    text += "    " + forms + row.help + "\n";
  }
  text += "\nVisit https://kobu.dev to get more information and report bugs.\n";
  // One write, so the text is not interleaved with anything else.
  fputs(text.c_str(), stderr);
}

void print_config(const start_settings &settings) {
  lwsl_notice("tty configuration:\n");
  if (server->command != nullptr) lwsl_notice("  start command: %s\n", server->command);
  for (const option_row &row : option_table)
    if (row.show != nullptr) row.show(settings);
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
    status = row->set(ctx, row->takes_arg ? optarg : nullptr);
  }
  opterr = 1;
  if (status != OPTIONS_CONTINUE) return status;
  free(server->prefs_json);
  server->prefs_json = strdup(json_object_to_json_string(client_opts.get()));
  return OPTIONS_CONTINUE;
}

int credential_from_env() {
  char *value = getenv("KOBU_CREDENTIAL");
  if (value == nullptr) return OPTIONS_CONTINUE;
  bool ok = true;
  // The command line and the file are more deliberate than an inherited
  // variable, so they win; an empty variable counts as unset.
  if (server->credential == nullptr && value[0] != '\0')
    ok = store_credential(value, strlen(value), " in KOBU_CREDENTIAL");
  scrub(value);
  unsetenv("KOBU_CREDENTIAL");
  return status_of(ok);
}
