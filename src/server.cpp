// Start-up, the service loop and the orderly end of the process.
#include "server.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owned_file.h"
#include "base/utils.h"
#include "config/listen_checks.h"
#include "config/memory_options.h"
#include "config/options.h"
#include "config/record_options.h"
#include "net/admission.h"
#include "net/attach.h"
#include "net/connection_limits.h"
#include "net/custom_headers.h"
#include "net/http.h"
#include "net/passed_listener.h"
#include "net/proxy_handshake.h"
#include "net/protocol.h"
#include "service/audit.h"
#include "service/descriptor_limit.h"
#include "service/metrics.h"
#include "service/privileges.h"
#include "service/service.h"
#include "service/settings.h"
#include "config/spawner_setup.h"
#include "service/systemd.h"
#include "session/cgroup.h"
#include "session/orphans.h"
#include "session/pty.h"
#include "session/recording.h"
#include "session/session_process.h"
#include "session/spawner.h"

namespace {

const uint32_t backoff_ms[] = {1000, 2000, 3000, 4000, 5000};

// "http-only" must stay first: libwebsockets hands plain HTTP requests to the
// first protocol of the table.
const lws_protocols protocols[] = {
    {"http-only", callback_http, sizeof(http_session), 0, 0, nullptr, 0},
    // With a transmit packet size of 0, libwebsockets sends at most about 4 KiB
    // of a message per writable turn; an OUTPUT chunk of up to 64 KiB should
    // leave in one send.
    {"tty", callback_tty, sizeof(tty_session), 0, 0, nullptr, 128 * 1024},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Seconds a client has to send a request's headers: a browser sends them at
// once, while a slow client trickling bytes holds a header table for them.
constexpr unsigned int header_secs = 10;
constexpr int keepalive_secs = 5;

// The stop signals; SIGHUP (the controlling terminal went away) is one of
// them, unless kobu was started with it ignored (nohup).
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int stop_signal_count = sizeof(stop_signals) / sizeof(stop_signals[0]);
uv_signal_t signals[stop_signal_count];
bool signal_watched[stop_signal_count];

// Listening sockets handed over by the service manager, and kobu's own
// acceptors on them.
constexpr int max_passed = 4;
passed_listener passed[max_passed];
int passed_count = 0;
passed_acceptor *acceptors[max_passed];
lws_vhost *the_vhost = nullptr;

// The library keeps a pointer to the policy for the context's life; the
// ping and hang-up times come from the settings.
lws_retry_bo_t retry = {
    backoff_ms, LWS_ARRAY_SIZE(backoff_ms), LWS_ARRAY_SIZE(backoff_ms), 5, 10, 0,
};

lws_context *context = nullptr;

// The spawner was lost while serving: the end is orderly, its status not 0.
bool spawner_lost = false;

}  // namespace

// Makes lws_service return: the library is woken so that it does not wait
// for its next event first.
static void stop_service_loop() {
  if (context != nullptr) lws_cancel_service(context);
  uv_stop(server->loop);
}

// Every open session is told "server shutting down" and closed; the process
// ends once they are gone (or a short grace has passed, for peers that never
// answer the close).
static void stop_serving() {
  for (auto *acceptor : acceptors) passed_acceptor_pause(acceptor);
  service_stopping(server->loop, tty_open_count(), service_request_exit);
  // The vhost keeps its own copy of the protocol table: ask it for "tty".
  const lws_protocols *tty = the_vhost != nullptr ? lws_vhost_name_to_protocol(the_vhost, "tty") : nullptr;
  if (tty != nullptr) lws_callback_all_protocol_vhost_args(the_vhost, tty, LWS_CALLBACK_USER, nullptr, 0);
  // A drain kept the detached sessions; they end with it.
  attach_end_detached();
}

// Without its spawner the server can start no session, and must not start
// one itself: it stops taking them (so /readyz says 503) and ends in order.
static void on_spawner_lost(const char *why) {
  spawner_lost = true;
  lwsl_err("no new sessions without the session spawner (%s): ending\n", why);
  if (!service_exit_requested()) stop_serving();
}

// SIGINT, SIGTERM and SIGHUP: the first drains when --drain-timeout allows
// it (new sessions are refused, open ones go on), else asks for the orderly
// end; a signal during the drain ends it at once; a signal while stopping
// ends the process at once, and with it every command still running, which
// would otherwise outlive it (the close signal may be ignored).
static void signal_cb(uv_signal_t *watcher, int) noexcept {
  char sig_name[20];
  int sig = watcher->signum;
  get_sig_name(sig, sig_name, sizeof(sig_name));
  lwsl_notice("received signal: %s (%d), exiting...\n", sig_name, sig);
  if (service_exit_requested()) {
    lwsl_notice("sending SIGKILL to every remaining process group\n");
    pty_kill_all();
    exit(1);
  }
  if (service_phase_now() == service_phase::serving &&
      service_begin_drain(server->loop, server->drain_timeout, tty_open_count(), stop_serving)) {
    lwsl_notice("send ^C to end the remaining sessions now.\n");
    return;
  }
  stop_serving();
  lwsl_notice("send ^C to force exit.\n");
}

// What the steps of start-up hand on to one another.
struct startup {
  startup(int count, char **args) : argc(count), argv(args) {}
  int argc;
  char **argv;
  start_settings settings;
  lws_context_creation_info info{};  // for the context and the vhost
  char server_string[128] = "";
  void *foreign_loops[1] = {nullptr};
  privilege_target target;
  lws_vhost *vhost = nullptr;
};

// What a step returns to let start-up go on; any other value is the exit
// status.
constexpr int GO_ON = OPTIONS_CONTINUE;

// The TLS part of the creation information, for --ssl.
static void fill_tls(lws_context_creation_info *info, const start_settings &s) {
  info->ssl_cert_filepath = s.ssl_cert;
  info->ssl_private_key_filepath = s.ssl_key;
  info->ssl_options_set = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
  // TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3
  // suites are all of that kind and stay as OpenSSL offers them.
  info->ssl_cipher_list = "ECDHE+AESGCM:ECDHE+CHACHA20";
  if (s.ssl_ca[0] != '\0') {
    info->ssl_ca_filepath = s.ssl_ca;
    info->options |= LWS_SERVER_OPTION_REQUIRE_VALID_OPENSSL_CLIENT_CERT;
  }
  info->options |= LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS;
  // libwebsockets does not keep unknown request headers on HTTP/2, so the
  // proxy's auth header would never be seen: offer only HTTP/1.1 then.
  if (server->auth_header != nullptr) info->alpn = "http/1.1";
}

// Fills the creation information shared by the context and the vhost.
static void fill_creation_info(startup &up) {
  lws_context_creation_info *info = &up.info;
  const start_settings &s = up.settings;
  info->port = s.port;
  info->iface = nullptr;
  info->protocols = protocols;
  // kobu drops privileges itself, after binding, and checks the result; the
  // library must not do a drop of its own.
  info->gid = -1;
  info->uid = -1;
  // Every connection holds a header table from accept until its request's
  // headers are in (at most header_secs), so the pool must outnumber what
  // idle or slow clients can hold, or they lock everyone else out. Tables
  // are made only when needed; 64 KiB each takes a credential of tens of
  // thousands of characters, and 2048 of them bound their memory at 128 MiB
  // (a single address outside loopback holds at most 64).
  info->max_http_header_pool = 2048;
  info->max_http_header_data = header_data_bytes;
  // A request's headers must be complete this long after it connects.
  info->timeout_secs_ah_idle = header_secs;
  // A connection kept open after an answer goes when no new request comes
  // within this time; browsers open a new one when they need it.
  info->keepalive_timeout = keepalive_secs;
  info->options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_VALIDATE_UTF8;
  if (!s.ipv6) info->options |= LWS_SERVER_OPTION_DISABLE_IPV6;

  snprintf(up.server_string, sizeof(up.server_string), "kobu/%s (libwebsockets/%s)", KOBU_VERSION,
           LWS_LIBRARY_VERSION);
  info->server_string = up.server_string;
  retry.secs_since_valid_ping = s.ping_secs;
  retry.secs_since_valid_hangup = s.hangup_secs;
  info->retry_and_idle_policy = &retry;

  if (s.iface[0] != '\0') {
    info->iface = s.iface;
    if (is_unix_socket(s)) {
      info->options |= LWS_SERVER_OPTION_UNIX_SOCK;
      info->port = 0;
      snprintf(server->socket_path, sizeof(server->socket_path), "%s", s.iface);
      if (s.socket_owner[0] != '\0') info->unix_socket_perms = s.socket_owner;
    }
  }
  if (s.ssl) fill_tls(info, s);

  up.foreign_loops[0] = server->loop;
  info->foreign_loops = up.foreign_loops;
  info->pcontext = &context;  // cleared once the context is fully destroyed
  info->options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
}

static void close_noop_cb(uv_handle_t *) noexcept {}

// Lists what keeps the loop from closing; it should never find anything.
static void report_open_handle(uv_handle_t *handle, void *) noexcept {
  lwsl_err("handle still open at exit: %s%s\n", uv_handle_type_name(uv_handle_get_type(handle)),
           uv_is_closing(handle) ? " (closing)" : "");
}

// The orderly end: sessions close, which sends every child its close signal
// and, after the close timeout, SIGKILL to the groups still alive; the loop
// runs until every child has been reaped and its record released, then
// every handle of ours is closed so the loop closes cleanly. Returns the
// exit status.
static int teardown() {
  uv_loop_t *loop = server->loop;
  // Nothing of ours may keep the loop alive while it drains: the drain
  // timer and the passed listeners go first.
  service_close();
  attach_close();
  for (auto *&acceptor : acceptors) {
    passed_acceptor_close(acceptor);
    acceptor = nullptr;
  }
  proxy_handshakes_close();
  // A second signal still ends the process, but the watchers must not keep
  // the loop alive while it drains.
  for (int i = 0; i < stop_signal_count; i++)
    if (signal_watched[i]) uv_unref(reinterpret_cast<uv_handle_t *>(&signals[i]));
  lws_context_destroy(context);
  uv_run(loop, UV_RUN_DEFAULT);
  // On a foreign loop the first destroy only closes the library's handles;
  // once the loop has run their close callbacks, a second call frees the
  // context (pcontext tells us when it is gone).
  if (context != nullptr) {
    lws_context_destroy(context);
    uv_run(loop, UV_RUN_NOWAIT);
  }

  for (int i = 0; i < stop_signal_count; i++)
    if (signal_watched[i]) uv_close(reinterpret_cast<uv_handle_t *>(&signals[i]), close_noop_cb);
  // Every child has been reaped and its cgroup removed; what is left there
  // left its process group, and goes with the server.
  cgroup_end();
  // The sessions closed above have announced their ends by now: their
  // recordings are complete, and what stopped them reaches the audit log.
  recording_close();
  // Every session is gone: the spawner's sockets close, and it ends.
  spawner_stop();
  orphans_close();
  uv_run(loop, UV_RUN_NOWAIT);
  audit_close();
  int status = spawner_lost ? 1 : 0;
  int err = uv_loop_close(loop);
  if (err != 0) {
    lwsl_err("the event loop did not close: %s\n", uv_strerror(err));
    uv_walk(loop, report_open_handle, nullptr);
    status = 1;
  } else {
    free(loop);
  }
  server->loop = nullptr;
  server_free(server);
  server = nullptr;
  return status;
}

// Opens --audit-log, once the privileges are dropped. A user who can write
// the log's directory (the sessions' user, say) could otherwise swap the
// file for a symbolic link or a hard link, and kobu, still root, would append
// lines with text of the attacker's choosing (the -H user) to any file, such
// as root's shell start-up file. Opened as the user kobu runs as, the kernel
// lets it reach only what that user may write anyway; the link, a file of
// another owner and a second name are refused besides (owned_file.h), so the
// log is never someone else's file. Nothing is announced before this point,
// so no line is missed.
static bool open_audit_log(const start_settings &s) {
  if (s.audit_log.empty()) return true;
  int rc = audit_open(s.audit_log.c_str());
  if (rc < 0) {
    fprintf(stderr, "kobu: cannot open the audit log %s: %s\n", s.audit_log.c_str(), owned_file_error(-rc));
    return false;
  }
  return true;
}

// The steps of start-up, in their order. Each returns GO_ON or the exit
// status, after one line that says why.

// The command line and the environment: the settings record, the start-up
// settings and the command (or the recording to replay).
static int read_command_line(startup &up) {
  if (up.argc == 1) {
    print_help();
    return 0;
  }
  int start = calc_command_start(up.argc, up.argv);
  server = server_new(up.argc, up.argv, start);

  int status = parse_options(up.argc, up.argv, start, &up.settings);
  if (status == GO_ON) status = credential_from_env();
  if (status == GO_ON) status = check_option_combinations();
  if (status != GO_ON) return status;

  bool has_command = server->command != nullptr && server->command[0] != '\0';
  if (server->replay != nullptr && has_command) {
    fprintf(stderr, "kobu: --replay serves a recording and starts no command; leave the command out\n");
    return 255;
  }
  if (server->replay == nullptr && !has_command) {
    fprintf(stderr, "kobu: missing start command\n");
    return 255;
  }
  lws_set_log_level(up.settings.log_level, nullptr);
  return GO_ON;
}

// Mistakes that would leave kobu listening nowhere, or as the wrong user,
// end it here with one line; nothing has been bound yet.
static int check_settings(startup &up) {
  const start_settings &s = up.settings;
  fill_creation_info(up);
  lwsl_notice("kobu %s (libwebsockets %s)\n", KOBU_VERSION, LWS_LIBRARY_VERSION);
  choose_history_budget(s);
  print_config(s);
  // Only the proxy may set the user header; a client that reaches kobu
  // directly sets it itself.
  if (server->auth_header != nullptr && !listens_locally(s))
    lwsl_warn("with --auth-header on an address that is not loopback, clients that reach kobu directly "
              "can forge the header: bind it to 127.0.0.1 or a UNIX socket behind the proxy\n");
  // A header sent twice must be refused, which needs every copy counted.
  if (server->auth_header != nullptr && !custom_headers_countable()) {
    fprintf(stderr, "kobu: --auth-header cannot tell a repeated header with libwebsockets %s\n",
            lws_get_library_version());
    return 1;
  }
  normalize_auth_header();
  server->ssl = s.ssl;
  if (!resolve_privileges(s.user, s.group, &up.target)) return 1;
  if (!check_listen_settings(s)) return 1;
  return GO_ON;
}

// Sockets passed by the service manager replace --port and --interface;
// the socket file (if any) belongs to the manager, so it is not removed.
// Then the Host guard, which depends on where kobu listens.
static int take_passed_listeners(startup &up) {
  passed_count = listen_fds_take(passed, max_passed);
  if (passed_count < 0 || passed_count > max_passed) {
    fprintf(stderr, "kobu: unusable listening socket from the service manager: %s\n",
            passed_count < 0 ? listen_fds_problem(passed_count) : "too many");
    return 1;
  }
  if (passed_count > 0) {
    // A vhost that listens nowhere yet serves: with --ssl the library makes
    // its server TLS context (certificate, client certificates, suites, ALPN)
    // just as for a port it binds, and adopted connections go through it.
    // (Without listening at all it would make no server context, and the
    // adopted connections would be served in clear text.)
    up.info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    up.info.iface = nullptr;
    up.info.options &= ~static_cast<uint64_t>(LWS_SERVER_OPTION_UNIX_SOCK);
    server->socket_path[0] = '\0';
  }
  // A loopback server without a credential is reachable from any web page
  // that rebinds its own name to 127.0.0.1; only Host tells those apart.
  bool local = passed_count == 0 ? listens_locally(up.settings) : true;
  for (int i = 0; i < passed_count; i++) local = local && socket_listens_locally(passed[i].fd);
  admission_guard_hosts(local && server->credential == nullptr);
  // Without authentication everyone is the same anonymous user, who could
  // take any shell from the list: only this machine may be that user.
  if (server->list_anonymous_sessions && !local) {
    fprintf(stderr, "kobu: --list-anonymous-sessions needs a loopback address (-i 127.0.0.1) or a UNIX socket: "
            "without authentication anyone who reaches the page could open every session\n");
    return 1;
  }
  return GO_ON;
}

// Limits per session need the cgroup tree set up while kobu may still be
// root (to move itself and hand the tree to -u's user); a tree that cannot
// be set up ends start-up rather than leave sessions without their limits.
// Without a limit no cgroup is touched.
static int set_up_session_limits(startup &up) {
  const start_settings &s = up.settings;
  if (s.session_tasks_max == 0 && s.session_memory_max == 0) return GO_ON;
  // With a spawner the server makes no cgroup: the tree stays root's, for
  // the spawner alone.
  bool spawner = !s.session_user.empty();
  uid_t owner = up.target.change_user && !spawner ? up.target.uid : static_cast<uid_t>(-1);
  gid_t group = up.target.change_group && !spawner ? up.target.gid : static_cast<gid_t>(-1);
  return cgroup_setup({s.session_tasks_max, s.session_memory_max}, owner, group) ? GO_ON : 1;
}

// The watchers exist before the listening notice, so a stop signal sent by
// whoever waits for that notice always gets the orderly end.
static void watch_stop_signals() {
  for (int i = 0; i < stop_signal_count; i++) {
    struct sigaction inherited {};
    if (stop_signals[i] == SIGHUP && sigaction(SIGHUP, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN)
      continue;
    uv_signal_init(server->loop, &signals[i]);
    uv_signal_start(&signals[i], signal_cb, stop_signals[i]);
    signal_watched[i] = true;
  }
}

// The children kobu started itself, which their owners reap: every other
// child is an orphan left by a session, for the orphan reaper.
static bool kobu_waits_for(pid_t pid) { return pty_waits_for(pid) || pid == spawner_process_id(); }

// Makes the context and the vhost, which binds the listening socket (and
// gives the socket file its owner) while kobu may still be privileged.
static int bind_listener(startup &up) {
  // Before the context is made: the library sizes its tables by the limit.
  descriptor_limit_raise();
  if (server->metrics) metrics_init();
  attach_init();
  watch_stop_signals();
  if (!orphans_start(server->loop, kobu_waits_for)) return 1;

  context = lws_create_context(&up.info);
  if (context == nullptr) {
    lwsl_err("libwebsockets context creation failed\n");
    return 1;
  }
  up.vhost = lws_create_vhost(context, &up.info);
  if (up.vhost == nullptr) {
    lwsl_err("libwebsockets vhost creation failed\n");
    explain_bind_failure(up.settings);
    return 1;
  }
  if (passed_count == 0 && is_unix_socket(up.settings) && !unix_socket_exists(up.settings)) {
    fprintf(stderr, "kobu: could not listen on %s\n", up.settings.iface);
    return 1;
  }
  return GO_ON;
}

// Bound (and the socket file given its owner) while still privileged; from
// here on kobu runs as the target user, or not at all.
static int drop_to_target_user(startup &up) {
  if (drop_privileges(up.target) && (spawner_in_use() || cgroup_check_access())) {
    // Looked up as the user that will run it, with the PATH it will have.
    if (server->argc > 0) warn_if_command_unrunnable(server->argv[0]);
    return GO_ON;
  }
  if (is_unix_socket(up.settings)) unlink(up.settings.iface);
  return 1;
}

// The audit log and the recording directory, opened as the user kobu now
// runs as (see open_audit_log).
static int open_files_as_user(startup &up) {
  if (open_audit_log(up.settings) && start_recording_from_options(up.settings)) return GO_ON;
  if (is_unix_socket(up.settings)) unlink(up.settings.iface);
  return 1;
}

// Accepts on the passed sockets, says where kobu listens, serves until the
// loop is stopped, and tears down. Returns the exit status.
static int serve(startup &up) {
  service_on_exit(stop_service_loop);
  spawner_watch(server->loop, on_spawner_lost);
  the_vhost = up.vhost;
  int port = lws_get_vhost_listen_port(up.vhost);
  for (int i = 0; i < passed_count; i++) {
    acceptors[i] = passed_acceptor_start(server->loop, up.vhost, passed[i].fd);
    if (acceptors[i] == nullptr) {
      lwsl_err("cannot accept on the socket passed by the service manager\n");
      return 1;
    }
  }
  if (passed_count > 0) port = passed_listener_port(passed[0]);
  lwsl_notice(" Listening on port: %d\n", port);
  bool local = passed_count == 0 ? listens_locally(up.settings) : true;
  for (int i = 0; i < passed_count; i++) local = local && socket_listens_locally(passed[i].fd);
  announce_listening(up.settings, port, local);
  service_listening(port);

  if (up.settings.browser && !is_unix_socket(up.settings)) open_uri(browser_url(up.settings, port).c_str());

  lws_service(context, 0);
  return teardown();
}

int kobu_main(int argc, char **argv) {
  startup up(argc, argv);
  int status = read_command_line(up);
  if (status == GO_ON) status = check_settings(up);
  // The spawner makes the sessions' cgroups itself: the tree is set up
  // before it is forked, so that it finds the tree and runs in kobu's leaf.
  if (status == GO_ON) status = set_up_session_limits(up);
  // The spawner is forked while kobu is still root and before it listens,
  // holds TLS keys or opens the audit log and recordings, none of which it
  // must have.
  if (status == GO_ON) status = start_session_spawner(up.settings, up.target);
  if (status == GO_ON) status = take_passed_listeners(up);
  // The order matters for safety: bind, then drop privileges, then open the
  // files as the dropped user.
  if (status == GO_ON) status = bind_listener(up);
  if (status == GO_ON) status = drop_to_target_user(up);
  if (status == GO_ON) status = open_files_as_user(up);
  if (status == GO_ON) status = serve(up);
  // Only serve releases the record: after a failed step the process ends
  // with it, since its release would remove the socket file that -i names,
  // which may belong to another server.
  return status;
}
