#include "options.h"

#include <getopt.h>
#include <libwebsockets.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "server.h"
#include "utils.h"

namespace {

// Shown in place of the credential, which is never printed.
constexpr const char *CREDENTIAL_MASK = "******";
// Room for each URL path, terminator included.
constexpr size_t PATH_MAX_LEN = 128;

// Options without a letter get values above every character.
constexpr int OPT_CLOSE_TIMEOUT = 256;

const option options[] = {
    {"port", required_argument, nullptr, 'p'},
    {"interface", required_argument, nullptr, 'i'},
    {"socket-owner", required_argument, nullptr, 'U'},
    {"credential", required_argument, nullptr, 'c'},
    {"auth-header", required_argument, nullptr, 'H'},
    {"uid", required_argument, nullptr, 'u'},
    {"gid", required_argument, nullptr, 'g'},
    {"signal", required_argument, nullptr, 's'},
    {"cwd", required_argument, nullptr, 'w'},
    {"close-timeout", required_argument, nullptr, OPT_CLOSE_TIMEOUT},
    {"index", required_argument, nullptr, 'I'},
    {"base-path", required_argument, nullptr, 'b'},
    {"ping-interval", required_argument, nullptr, 'P'},
    {"ipv6", no_argument, nullptr, '6'},
    {"ssl", no_argument, nullptr, 'S'},
    {"ssl-cert", required_argument, nullptr, 'C'},
    {"ssl-key", required_argument, nullptr, 'K'},
    {"ssl-ca", required_argument, nullptr, 'A'},
    {"url-arg", no_argument, nullptr, 'a'},
    {"writable", no_argument, nullptr, 'W'},
    {"terminal-type", required_argument, nullptr, 'T'},
    {"client-option", required_argument, nullptr, 't'},
    {"check-origin", no_argument, nullptr, 'O'},
    {"max-clients", required_argument, nullptr, 'm'},
    {"once", no_argument, nullptr, 'o'},
    {"exit-no-conn", no_argument, nullptr, 'q'},
    {"browser", no_argument, nullptr, 'B'},
    {"debug", required_argument, nullptr, 'd'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
const char *const opt_string = "p:i:U:c:H:u:g:s:w:I:b:P:6aSC:K:A:Wt:T:Om:oqBd:vh";

struct json_deleter {
  void operator()(json_object *obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// Copies at most size - 1 bytes of src into the fixed field dst.
template <size_t N>
void copy_field(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src);
}

void replace_text(char **field, const char *value) {
  free(*field);
  *field = strdup(value);
}

// The credential is stored as the base64 text that follows "Basic " in an
// Authorization header; the area is sized to the input so any length works.
bool set_credential(const char *arg) {
  if (strchr(arg, ':') == nullptr) {
    fprintf(stderr, "kobu: invalid credential, format: username:password\n");
    return false;
  }
  size_t len = strlen(arg);
  // The encoder wants a little room beyond the text and its terminator.
  size_t size = (len + 2) / 3 * 4 + 8;
  auto *encoded = static_cast<char *>(xmalloc(size));
  if (len > INT_MAX / 2 || lws_b64_encode_string(arg, static_cast<int>(len), encoded,
                                                 static_cast<int>(size)) < 0) {
    free(encoded);
    fprintf(stderr, "kobu: invalid credential, format: username:password\n");
    return false;
  }
  free(server->credential);
  server->credential = encoded;
  return true;
}

// "~/" stands for HOME; the file itself is read only when a browser asks.
bool set_index(const char *arg) {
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

bool set_signal(const char *arg) {
  int sig = get_sig(arg);
  if (sig < 1) {
    fprintf(stderr, "kobu: invalid signal: %s\n", arg);
    return false;
  }
  server->sig_code = sig;
  get_sig_name(sig, server->sig_name, sizeof(server->sig_name));
  return true;
}

// A directory that cannot be entered would fail every session, so it is
// refused before anything listens.
bool set_cwd(const char *arg) {
  struct stat st;
  int err = stat(arg, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
  if (err != 0) {
    fprintf(stderr, "kobu: cannot use working directory %s: %s\n", arg, strerror(err));
    return false;
  }
  replace_text(&server->cwd, arg);
  return true;
}

bool set_ping_interval(int interval, const char *arg) {
  if (interval < 0) {
    fprintf(stderr, "kobu: invalid ping interval: %s\n", arg);
    return false;
  }
  retry.secs_since_valid_ping = static_cast<uint16_t>(interval);
  retry.secs_since_valid_hangup = static_cast<uint16_t>(interval + 7);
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

  opterr = 0;
  optind = 0;
  while (getopt_long(argc, copy.get(), opt_string, options, nullptr) != -1) {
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
  // One formatted write; the only placeholder is the version.
  fprintf(stderr,
          "kobu is a tool for sharing terminal over the web\n"
          "\n"
          "USAGE:\n"
          "    kobu [options] <command> [<arguments...>]\n"
          "\n"
          "VERSION:\n"
          "    %s\n"
          "\n"
          "OPTIONS:\n"
          "    -p, --port              Port to listen (default: 7681, use `0` for random port)\n"
          "    -i, --interface         Network interface to bind (eg: eth0), or UNIX domain socket path (eg: /var/run/kobu.sock)\n"
          "    -U, --socket-owner      User owner of the UNIX domain socket file, when enabled (eg: user:group)\n"
          "    -c, --credential        Credential for basic authentication (format: username:password)\n"
          "    -H, --auth-header       HTTP Header name for auth proxy, this will configure kobu to let a HTTP reverse proxy handle authentication\n"
          "    -u, --uid               User id to run with\n"
          "    -g, --gid               Group id to run with\n"
          "    -s, --signal            Signal to send to the command when exit it (default: 1, SIGHUP)\n"
          "    -w, --cwd               Working directory to be set for the child program\n"
          "        --close-timeout     Seconds from the close signal to SIGKILL for the command's process group\n"
          "                            (default: 5; 0: SIGKILL at once; negative: never, and stopping waits for ever)\n"
          "    -a, --url-arg           Allow client to send command line arguments in URL (eg: http://localhost:7681?arg=foo&arg=bar)\n"
          "    -W, --writable          Allow clients to write to the TTY (readonly by default)\n"
          "    -t, --client-option     Send option to client (format: key=value), repeat to add more options\n"
          "    -T, --terminal-type     Terminal type to report, default: xterm-256color\n"
          "    -O, --check-origin      Do not allow websocket connection from different origin\n"
          "    -m, --max-clients       Maximum clients to support (default: 0, no limit)\n"
          "    -o, --once              Accept only one client and exit on disconnection\n"
          "    -q, --exit-no-conn      Exit on all clients disconnection\n"
          "    -B, --browser           Open terminal with the default system browser\n"
          "    -I, --index             Custom index.html path\n"
          "    -b, --base-path         Expected base path for requests coming from a reverse proxy (eg: /mounted/here, max length: 128)\n"
          "    -P, --ping-interval     Websocket ping interval(sec) (default: 5)\n"
          "    -S, --ssl               Enable SSL\n"
          "    -C, --ssl-cert          SSL certificate file path\n"
          "    -K, --ssl-key           SSL key file path\n"
          "    -A, --ssl-ca            SSL CA file path for client certificate verification\n"
          "    -d, --debug             Set log level (default: 7)\n"
          "    -v, --version           Print the version and exit\n"
          "    -h, --help              Print this text and exit\n"
          "\n"
          "Visit https://kobu.dev to get more information and report bugs.\n",
          KOBU_VERSION);
}

void print_config() {
  lwsl_notice("tty configuration:\n");
  if (server->credential != nullptr) lwsl_notice("  credential: %s\n", CREDENTIAL_MASK);
  lwsl_notice("  start command: %s\n", server->command);
  lwsl_notice("  close signal: %s (%d)\n", server->sig_name, server->sig_code);
  if (server->close_timeout >= 0)
    lwsl_notice("  close timeout: %d s\n", server->close_timeout);
  else
    lwsl_notice("  close timeout: none\n");
  lwsl_notice("  terminal type: %s\n", server->terminal_type);
  if (endpoints.base[0] != '\0') {
    lwsl_notice("endpoints:\n");
    lwsl_notice("  base-path: %s\n", endpoints.base);
    lwsl_notice("  index    : %s\n", endpoints.index);
    lwsl_notice("  token    : %s\n", endpoints.token);
    lwsl_notice("  websocket: %s\n", endpoints.ws);
  }
  if (server->auth_header != nullptr) lwsl_notice("  auth header: %s\n", server->auth_header);
  if (server->check_origin) lwsl_notice("  check origin: true\n");
  if (server->url_arg) lwsl_notice("  allow url arg: true\n");
  if (server->max_clients > 0) lwsl_notice("  max clients: %d\n", server->max_clients);
  if (server->once) lwsl_notice("  once: true\n");
  if (server->exit_no_conn) lwsl_notice("  exit_no_conn: true\n");
  if (server->index != nullptr) lwsl_notice("  custom index.html: %s\n", server->index);
  if (server->cwd != nullptr) lwsl_notice("  working directory: %s\n", server->cwd);
  if (!server->writable) lwsl_warn("The --writable option is not set, will start in readonly mode\n");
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

int parse_options(int argc, char **argv, int start, start_settings *s) {
  json_ptr client_opts(json_object_new_object());
  optind = 0;
  int c;
  while ((c = getopt_long(start, argv, opt_string, options, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'h':
        print_help();
        return 0;
      case 'v':
        printf("kobu version %s\n", KOBU_VERSION);
        return 0;
      case 'p':
        if (!parse_int("port", optarg, &s->port)) return 1;
        if (s->port < 0) {
          fprintf(stderr, "kobu: invalid port: %s\n", optarg);
          return 255;
        }
        break;
      case 'i':
        copy_field(s->iface, optarg);
        break;
      case 'U':
        copy_field(s->socket_owner, optarg);
        break;
      case 'c':
        ok = set_credential(optarg);
        break;
      case 'H':
        replace_text(&server->auth_header, optarg);
        break;
      case 'u':
        if (!parse_int("uid", optarg, &s->uid)) return 1;
        break;
      case 'g':
        if (!parse_int("gid", optarg, &s->gid)) return 1;
        break;
      case 's':
        ok = set_signal(optarg);
        break;
      case 'w':
        if (!set_cwd(optarg)) return 1;
        break;
      case OPT_CLOSE_TIMEOUT:
        if (!parse_int("close-timeout", optarg, &server->close_timeout)) return 1;
        break;
      case 'I':
        ok = set_index(optarg);
        break;
      case 'b':
        ok = set_base_path(optarg);
        break;
      case 'P': {
        int interval;
        if (!parse_int("ping-interval", optarg, &interval)) return 1;
        ok = set_ping_interval(interval, optarg);
        break;
      }
      case '6':
        s->ipv6 = true;
        break;
      case 'S':
        s->ssl = true;
        break;
      case 'C':
        copy_field(s->ssl_cert, optarg);
        break;
      case 'K':
        copy_field(s->ssl_key, optarg);
        break;
      case 'A':
        copy_field(s->ssl_ca, optarg);
        break;
      case 'a':
        server->url_arg = true;
        break;
      case 'W':
        server->writable = true;
        break;
      case 'T':
        copy_field(server->terminal_type, optarg);
        break;
      case 't':
        ok = add_client_option(client_opts.get(), optarg);
        break;
      case 'O':
        server->check_origin = true;
        break;
      case 'm':
        if (!parse_int("max-clients", optarg, &server->max_clients)) return 1;
        break;
      case 'o':
        server->once = true;
        break;
      case 'q':
        server->exit_no_conn = true;
        break;
      case 'B':
        s->browser = true;
        break;
      case 'd':
        if (!parse_int("debug", optarg, &s->log_level)) return 1;
        break;
      default:
        // getopt_long has already reported the unknown option or missing
        // argument; the option is skipped.
        break;
    }
    if (!ok) return 255;
  }
  (void)argc;
  free(server->prefs_json);
  server->prefs_json = strdup(json_object_to_json_string(client_opts.get()));
  return OPTIONS_CONTINUE;
}
