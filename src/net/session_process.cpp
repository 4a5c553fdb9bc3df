#include "net/session_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/utils.h"
#include "net/session_account.h"
#include "net/tty_messages.h"
#include "service/events.h"
#include "service/settings.h"
#include "session/spawner.h"
#include "session/cgroup.h"

namespace {

// The link from a child back to its session; it outlives the session and is
// freed by the child's exit callback.
struct child_link {
  tty_session *session;  // valid only while ws_closed is false
  bool ws_closed;
  uint64_t session_id;   // the session's number, for the child's later end
};

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

// "name=value" in a new string of exactly the right size.
char *env_entry(const char *name, const char *value) {
  size_t n = strlen(name) + 1 + strlen(value) + 1;
  auto *entry = static_cast<char *>(xmalloc(n));
  snprintf(entry, n, "%s=%s", name, value);
  return entry;
}

// Gets the writable callback for output that has just been read. When the
// socket has room and libwebsockets holds nothing unsent for it, the
// callback runs now, through libwebsockets' own servicing of a writable
// socket, so lws_write still happens only inside it. Asking the usual way
// costs a loop turn and, with the libuv plugin, four epoll_ctl calls to turn
// POLLOUT on and off again: the bulk of the system calls of an echo. Only
// plain connections take the short way; TLS and HTTP/2 streams ask as usual.
// The session may have closed when this returns.
void ask_writable(lws *wsi) {
  if (lws_get_network_wsi(wsi) != wsi || lws_is_ssl(wsi) || lws_send_pipe_choked(wsi)) {
    lws_callback_on_writable(wsi);
    return;
  }
  lws_pollfd pfd;
  pfd.fd = lws_get_socket_fd(wsi);
  pfd.events = LWS_POLLIN | LWS_POLLOUT;
  pfd.revents = LWS_POLLOUT;
  lws_service_fd(lws_get_context(wsi), &pfd);
}

// A chunk waits in the session until a writable callback sends it. At most
// two are held: while the first waits for the socket, the next is read
// ahead, so reading overlaps sending; with both slots full nothing more is
// read until a send frees one. The end of the output needs no action here:
// the layer reports the child's exit right after it, with the final status,
// and that closes the session.
void process_read_cb(pty_process *process, pty_chunk *buf, bool end) noexcept {
  auto *ctx = static_cast<child_link *>(pty_data(process));
  if (ctx->ws_closed || end || buf == nullptr) {
    pty_chunk_free(buf);
    return;
  }
  tty_session *session = ctx->session;
  if (session->pending_output == nullptr) {
    session->pending_output = buf;
    pty_read_next(process);
    // The session may be gone after this call.
    ask_writable(session->wsi);
  } else {
    // The writable callback is asked for already.
    session->pending_next = buf;
  }
}

// A write of input has finished: the session may read its browser again.
void process_written_cb(pty_process *process) noexcept {
  auto *ctx = static_cast<child_link *>(pty_data(process));
  if (!ctx->ws_closed) session_input_taken(ctx->session);
}

// The end of a command that could not be run at all is told as such.
void end_with_status(tty_session *session, const pty_status *status) {
  if (status->exec_error != 0) {
    set_start_failure_close(session, server->argv[0], status->exec_error);
    lwsl_warn(SESSION_LOG "%s\n", session_log_id(session->id), session->close_reason);
    announce_spawn_failed(session->id, session->address, strerror(status->exec_error));
    end_session(session, session_end_how::error, session->close_status);
  } else {
    set_exit_close(session, status->exit_code, status->exit_signal);
    if (session->out_of_memory) {
      char limit[32];
      cgroup_memory_words(limit, sizeof(limit));
      snprintf(session->close_reason, sizeof(session->close_reason), "signal %d: %s", status->exit_signal,
               out_of_memory_words(limit).c_str());
    }
    end_session(session, session_end_how::exited, session->close_status);
  }
}

// The OOM killer ends its victim with SIGKILL, which is all the status
// says; the session's cgroup counts its kills, and a new cgroup starts at 0.
// The cgroup is there until the handle is released, after this callback.
bool killed_for_memory(const child_link *ctx, const pty_status *status) {
  return status->exit_signal == SIGKILL && cgroup_oom_kills(ctx->session_id) > 0;
}

// Runs once per child, after its output has been delivered; the session (if
// still there) lets go of the handle, which the layer frees next.
void process_exit_cb(pty_process *process, const pty_status *status) noexcept {
  auto *ctx = static_cast<child_link *>(pty_data(process));
  char why[96] = "";
  bool out_of_memory = killed_for_memory(ctx, status);
  if (out_of_memory) {
    char limit[32];
    cgroup_memory_words(limit, sizeof(limit));
    snprintf(why, sizeof(why), ", %s", out_of_memory_words(limit).c_str());
  }
  if (ctx->ws_closed) {
    lwsl_notice(SESSION_LOG "process killed with signal %d%s, pid: %d\n", session_log_id(ctx->session_id),
                status->exit_signal, why, pty_pid(process));
    announce_child_reaped(ctx->session_id, pty_pid(process), status->exit_code, status->exit_signal);
  } else {
    lwsl_notice(SESSION_LOG "process exited with code %d%s, pid: %d\n",
                session_log_id(ctx->session_id), status->exit_code, why, pty_pid(process));
    tty_session *session = ctx->session;
    session->process = nullptr;
    session->exit_code = status->exit_code;
    session->exit_signal = status->exit_signal;
    session->out_of_memory = out_of_memory;
    // The command's end closes the session once its last output is sent,
    // unless the server is closing it for a reason of its own already.
    if (!session->end_set || session->close_status == 0) end_with_status(session, status);
  }
  free(ctx);
}

}  // namespace

char **build_args(tty_session *session) {
  int n = server->argc + session->argc;
  auto **argv = static_cast<char **>(xmalloc(sizeof(char *) * (n + 1)));
  int i = 0;
  for (int j = 0; j < server->argc; j++) argv[i++] = server->argv[j];
  for (int j = 0; j < session->argc; j++) argv[i++] = session->args[j];
  argv[i] = nullptr;
  return argv;
}

char **build_env(tty_session *session) {
  auto **envp = static_cast<char **>(xmalloc(sizeof(char *) * 3));
  int i = 0;
  envp[i++] = env_entry("TERM", server->terminal_type);
  if (session->user[0] != '\0') envp[i++] = env_entry("KOBU_USER", session->user);
  envp[i] = nullptr;
  return envp;
}

void free_env(char **envp) {
  for (char **entry = envp; *entry != nullptr; entry++) free(*entry);
  free(envp);
}

int close_status_for(int exit_code) {
  return exit_code == 0 ? LWS_CLOSE_STATUS_NORMAL : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
}

void set_exit_close(tty_session *session, int exit_code, int exit_signal) {
  int status = close_status_for(exit_code);
  if (session->page && status != LWS_CLOSE_STATUS_NORMAL) status = close_status_failed;
  session->close_status = status;
  if (exit_signal > 0)
    snprintf(session->close_reason, sizeof(session->close_reason), "signal %d", exit_signal);
  else
    snprintf(session->close_reason, sizeof(session->close_reason), "exit %d", exit_code);
}

std::string out_of_memory_words(const char *limit) {
  return std::string("out of memory (the session's limit is ") + limit + ")";
}

void set_start_failure_close(tty_session *session, const char *command, int err) {
  session->close_status =
      session->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  const char *words = strerror(err);
  // What a close frame can carry, less the fixed words and the error's.
  size_t room = sizeof(session->close_reason) - 1;
  size_t fixed = strlen("could not start ``: ") + strlen(words);
  size_t name = strlen(command);
  if (fixed >= room) {
    name = 0;
  } else if (name > room - fixed) {
    name = room - fixed;
    // A cut never splits a UTF-8 sequence.
    while (name > 0 && (static_cast<unsigned char>(command[name]) & 0xC0) == 0x80) name--;
  }
  snprintf(session->close_reason, sizeof(session->close_reason), "could not start `%.*s`: %s",
           static_cast<int>(name), command, words);
}

void warn_if_command_unrunnable(const char *command) {
  // The children inherit kobu's environment, PATH among it.
  const char *path = getenv("PATH");
  int err = pty_command_error(command, path);
  if (err == 0) return;
  if (strchr(command, '/') == nullptr)
    fprintf(stderr, "kobu: warning: could not start `%s`: %s (searched PATH %s)\n", command,
            strerror(err), path != nullptr ? path : "unset, so /bin:/usr/bin");
  else
    fprintf(stderr, "kobu: warning: could not start `%s`: %s\n", command, strerror(err));
}

// The child does not produce output yet: reading starts only once the session
// has sent its title and preferences, so no output can overtake them.
bool spawn_process(tty_session *session, uint16_t columns, uint16_t rows) {
  auto *ctx = static_cast<child_link *>(xmalloc(sizeof(child_link)));
  *ctx = {session, false, session->id};
  std::unique_ptr<char *, free_deleter> argv(build_args(session));
  char **envp = build_env(session);
  pty_options options;
  options.argv = argv.get();
  options.envp = envp;
  options.cwd = server->cwd;
  if (columns != 0) options.columns = columns;
  if (rows != 0) options.rows = rows;
  options.close_signal = server->sig_code;
  options.close_grace_ms = server->close_timeout < 0 ? -1 : server->close_timeout * int64_t{1000};
  options.session_id = session->id;
  // Each chunk is read behind the room its OUTPUT frame needs.
  options.headroom = message_headroom;
  options.read_cb = process_read_cb;
  options.exit_cb = process_exit_cb;
  options.written_cb = process_written_cb;
  options.data = ctx;
  // What goes with a request to the spawner, which keeps its own command.
  options.account = session_account_name(session);
  if (session->user[0] != '\0') options.kobu_user = session->user;
  options.url_args = session->args;
  options.url_argc = session->argc;
  // Without its cgroup the session does not start: never without its
  // limits. The spawner makes the cgroups of the sessions it starts.
  cgroup_session *cgroup = nullptr;
  int rc = 0;
  if (cgroup_enabled() && !spawner_in_use()) {
    cgroup = cgroup_session_open(session->id);
    if (cgroup == nullptr) rc = -errno;
  }
  options.cgroup = cgroup;
  pty_process *process = nullptr;
  if (rc == 0) rc = pty_spawn(server->loop, &options, &process);
  free_env(envp);
  if (rc == -EPERM && spawner_in_use()) {
    free(ctx);
    refuse_session_account(session, pty_spawn_refusal());
    return false;
  }
  if (rc != 0) {
    cgroup_session_close(server->loop, cgroup);
    free(ctx);
    lwsl_err(SESSION_LOG "pty_spawn: %d (%s)\n", session_log_id(session->id), -rc, strerror(-rc));
    // The page shows why its session ended; other clients see the
    // connection dropped, as they always have.
    if (session->page) {
      char reason[100];
      int n = snprintf(reason, sizeof(reason), "could not start the command: %s", strerror(-rc));
      lws_close_reason(session->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION,
                       reinterpret_cast<unsigned char *>(reason), static_cast<size_t>(n));
    }
    announce_spawn_failed(session->id, session->address, strerror(-rc));
    session->end_set = true;
    session->end_how = session_end_how::error;
    return false;
  }
  session->pid = pty_pid(process);
  lwsl_notice(SESSION_LOG "started process, pid: %d\n", session_log_id(session->id), session->pid);
  announce_session_start(session->id, session->pid, session->address, session->user,
                         server->command, session->args, session->argc, options.columns,
                         options.rows);
  session->process = process;
  lws_callback_on_writable(session->wsi);
  return true;
}

void stop_process(tty_session *session) {
  pty_process *process = session->process;
  if (process == nullptr) return;
  static_cast<child_link *>(pty_data(process))->ws_closed = true;
  pty_close(process);
  session->process = nullptr;
}
